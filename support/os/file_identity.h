#pragma once

#include <sys/types.h>

#include <compare>

namespace fdi {

// Which file an entry is, whatever its name now: its device and inode. Taken
// when the suite makes a directory, it tells that directory from one that
// later took its name or its place.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;

  friend auto operator<=>(const FileIdentity&, const FileIdentity&) = default;
};

}  // namespace fdi
