/*
 * Looks up entries with statx and lists directories with getdents64, working from open
 * descriptors. Both lookups by name and by descriptor end in look_up, and read_names is
 * read_entries with the types dropped. A failed lookup returns false and leaves the entry
 * untouched, while a listing returns 0 or the errno value.
 */
#include "support/os/tree_entry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string_view>

namespace fdi {

bool look_up(int dir, const char* name, int flags, TreeEntry& entry) {
  struct statx status {};
  if (::statx(dir, name, flags | AT_NO_AUTOMOUNT, STATX_TYPE | STATX_MODE | STATX_INO | STATX_SIZE | STATX_MNT_ID,
              &status) != 0) {
    return false;
  }
  entry.directory = S_ISDIR(status.stx_mode);
  // Mode 0100644 splits into mode 0644 and type 0100000.
  entry.mode = status.stx_mode & 07777;
  entry.type = status.stx_mode & S_IFMT;
  entry.size = status.stx_size;
  entry.device = makedev(status.stx_dev_major, status.stx_dev_minor);
  entry.inode = status.stx_ino;
  // The kernel sets the mask bit only if it filled the field in; 0 stands for an unknown mount.
  entry.mount_id = (status.stx_mask & STATX_MNT_ID) != 0 ? status.stx_mnt_id : 0;
  return true;
}

bool look_up_entry(int dir, const std::string& name, TreeEntry& entry) {
  return look_up(dir, name.c_str(), AT_SYMLINK_NOFOLLOW, entry);
}

bool look_up_open(int fd, TreeEntry& entry) { return look_up(fd, "", AT_EMPTY_PATH, entry); }

int read_names(int fd, std::vector<char>& buffer, std::vector<std::string>& names) {
  return read_entries(fd, buffer, [&](std::string_view name, unsigned char) { names.emplace_back(name); });
}

// Each name points into buffer, so take must copy what it keeps. Entries already taken stay taken
// when a later read fails. Listing advances the descriptor's offset.
int read_entries(int fd, std::vector<char>& buffer,
                 const std::function<void(std::string_view name, unsigned char type)>& take) {
  for (;;) {
    const ssize_t length = ::getdents64(fd, buffer.data(), buffer.size());
    if (length == 0) return 0;
    if (length < 0) return errno;
    for (ssize_t at = 0; at < length;) {
      const char* record = buffer.data() + at;
      unsigned short record_length = 0;
      // Copied out with memcpy because the buffer is plain bytes, not dirent64 objects.
      std::memcpy(&record_length, record + offsetof(struct dirent64, d_reclen), sizeof record_length);
      unsigned char type = DT_UNKNOWN;
      std::memcpy(&type, record + offsetof(struct dirent64, d_type), sizeof type);
      const std::string_view name = record + offsetof(struct dirent64, d_name);
      if (name != "." && name != "..") take(name, type);
      at += record_length;
    }
  }
}

}  // namespace fdi
