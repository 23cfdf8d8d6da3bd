#include "support/os/home_removal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "support/os/unique_fd.h"
#include "support/text/os_error_text.h"
#include "support/text/quoted.h"

namespace fdi {
namespace {

// A temporary directory can hold a great many entries; looking through them
// all for a renamed home must still end in bounded time.
constexpr std::size_t kMostEntriesSearched = std::size_t{1} << 20;

bool is(const struct stat& status, FileIdentity identity) {
  return status.st_dev == identity.device && status.st_ino == identity.inode;
}

enum class Search { found, absent, too_many };

// The name under which the directory open at dir holds the directory with
// this identity. The inode in each listed entry is compared first, so that
// only a likely match costs a look-up.
Search find_by_identity(int dir, FileIdentity identity, std::string& name) {
  const UniqueFd listing(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing) return Search::absent;
  std::vector<char> buffer(32 * 1024);
  std::size_t seen = 0;
  for (;;) {
    const ssize_t length = ::getdents64(listing.get(), buffer.data(), buffer.size());
    if (length <= 0) return Search::absent;
    for (ssize_t at = 0; at < length;) {
      const char* record = buffer.data() + at;
      unsigned short record_length = 0;
      ino64_t inode = 0;
      unsigned char type = DT_UNKNOWN;
      std::memcpy(&record_length, record + offsetof(struct dirent64, d_reclen), sizeof record_length);
      std::memcpy(&inode, record + offsetof(struct dirent64, d_ino), sizeof inode);
      std::memcpy(&type, record + offsetof(struct dirent64, d_type), sizeof type);
      at += record_length;
      if (++seen > kMostEntriesSearched) return Search::too_many;
      if (inode != identity.inode || (type != DT_DIR && type != DT_UNKNOWN)) continue;
      const char* const entry = record + offsetof(struct dirent64, d_name);
      struct stat status {};
      if (::fstatat(dir, entry, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode) && is(status, identity)) {
        name = entry;
        return Search::found;
      }
    }
  }
}

bool removed_whole(int held) {
  struct stat status {};
  return ::fstat(held, &status) == 0 && status.st_nlink == 0;
}

// Whether the home open at held now hangs from a directory other than the one
// open at above. Unknown (false) when the home cannot be searched: the CLI may
// have taken that permission away.
bool hangs_elsewhere(int held, int above) {
  struct stat now {};
  struct stat made {};
  return ::fstatat(held, "..", &now, 0) == 0 && ::fstat(above, &made) == 0 &&
         (now.st_dev != made.st_dev || now.st_ino != made.st_ino);
}

}  // namespace

bool hangs_elsewhere_than(int held, const std::filesystem::path& directory) noexcept {
  struct stat now {};
  struct stat there {};
  return held >= 0 && ::fstatat(held, "..", &now, 0) == 0 && ::stat(directory.c_str(), &there) == 0 &&
         (now.st_dev != there.st_dev || now.st_ino != there.st_ino);
}

std::optional<RemovalFailure> remove_home(const std::filesystem::path& home, FileIdentity identity, int held) {
  // "/tmp/x/" names /tmp/x, as for remove_tree.
  std::string text = home.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const std::filesystem::path path(std::move(text));
  const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : ".";
  const std::string name = path.filename().native();

  const UniqueFd above(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!above) {
    if (errno == ENOENT) return std::nullopt;  // gone with the directory it was in
    return RemovalFailure{path, os_error_reason(errno)};
  }
  struct stat at_path {};
  if (::fstatat(above.get(), name.c_str(), &at_path, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(at_path.st_mode) && is(at_path, identity)) return remove_tree(path, identity);
    // A link the CLI left under the home's name goes with the name, and
    // removing it touches nothing it leads to. A directory there stays: it
    // may be another case's home that drew the freed name.
    if (S_ISLNK(at_path.st_mode) && ::unlinkat(above.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
      return RemovalFailure{path, os_error_reason(errno)};
    }
  } else if (errno != ENOENT) {
    return RemovalFailure{path, os_error_reason(errno)};
  }

  const std::string moved_out = "the home was moved away, out of " + path_text(parent);
  if (held >= 0) {
    if (removed_whole(held)) return std::nullopt;
    if (hangs_elsewhere(held, above.get())) return RemovalFailure{path, moved_out};
  }
  std::string new_name;
  switch (find_by_identity(above.get(), identity, new_name)) {
    case Search::found:
      return remove_tree(parent / new_name, identity);
    case Search::too_many:
      return RemovalFailure{path, "the home was moved away, and " + path_text(parent) +
                                      " holds too many entries to look for it there"};
    case Search::absent:
      break;
  }
  if (held < 0 || removed_whole(held)) return std::nullopt;
  return RemovalFailure{path, moved_out};
}

}  // namespace fdi
