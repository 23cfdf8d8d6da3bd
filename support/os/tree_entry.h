#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// What a walk of a directory tree needs to know of an entry, and of the mount
// it must not leave: shared by the removal and the listing of a tree, so both
// walk the same tree.
namespace fdi {

struct TreeEntry {
  bool directory = false;
  mode_t mode = 0;  // permission bits only
  mode_t type = 0;  // S_IFMT bits
  std::uint64_t size = 0;
  dev_t device = 0;
  ino_t inode = 0;
  std::uint64_t mount_id = 0;  // 0 when the kernel does not tell (before 5.8)
};

// statx of name in dir with flags (AT_NO_AUTOMOUNT added). False, errno set,
// when it fails.
bool look_up(int dir, const char* name, int flags, TreeEntry& entry);

// The entry itself, never what a link names. A mount point shows the root of
// what is mounted there, so its device and mount differ from the home's.
bool look_up_entry(int dir, const std::string& name, TreeEntry& entry);

// The directory or file open at fd.
bool look_up_open(int fd, TreeEntry& entry);

// Appends the names of the entries of the directory open at fd, but "." and
// "..", reading through buffer (its size is the most read at once). 0, or the
// errno that ended the reading.
int read_names(int fd, std::vector<char>& buffer, std::vector<std::string>& names);

// The same, handing each name to take with the type the read tells (a DT_
// value, DT_UNKNOWN where the file system does not say): a walk that only
// counts needs no look-up for what is no directory, and keeps no name it
// does not come back to.
int read_entries(int fd, std::vector<char>& buffer,
                 const std::function<void(std::string_view name, unsigned char type)>& take);

// A tree's mount: a bind mount of the tree's own file system has the same
// device, so the mount id is what tells it apart where the kernel gives one.
struct Mount {
  dev_t device = 0;
  std::uint64_t mount_id = 0;

  bool holds(const TreeEntry& entry) const {
    return entry.device == device && (entry.mount_id == 0 || mount_id == 0 || entry.mount_id == mount_id);
  }
};

}  // namespace fdi
