#include "support/tree_removal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "support/file_system.h"
#include "support/unique_fd.h"

namespace fdi {
namespace {

constexpr mode_t kOwnerAll = S_IRWXU;

bool refused(int error) { return error == EACCES || error == EPERM; }

// One directory being emptied: its descriptor, and whether we may give its
// owner access to it (never for the directory the tree hangs from).
struct Directory {
  int fd;
  bool inside_tree;
};

class Removal {
 public:
  std::optional<RemovalFailure> first_failure;

  void remove(Directory parent, const char* name, const std::filesystem::path& shown) {
    struct stat status {};
    if (!retry_after_opening(parent, [&] { return ::fstatat(parent.fd, name, &status, AT_SYMLINK_NOFOLLOW); })) {
      if (errno != ENOENT) note(shown, errno);
      return;
    }
    if (S_ISDIR(status.st_mode)) empty_directory(parent, name, status.st_mode, shown);
    const int flags = S_ISDIR(status.st_mode) ? AT_REMOVEDIR : 0;
    if (!retry_after_opening(parent, [&] { return ::unlinkat(parent.fd, name, flags); }) && errno != ENOENT) {
      note(shown, errno);
    }
  }

 private:
  void note(const std::filesystem::path& path, int code) {
    if (!first_failure) first_failure = RemovalFailure{path, os_error_reason(code)};
  }

  // Runs the call; when the directory refuses it and lies inside the tree,
  // gives its owner full access and runs it once more. False when it failed
  // (errno says why).
  template <typename Call>
  static bool retry_after_opening(Directory dir, Call call) {
    if (call() == 0) return true;
    if (!refused(errno) || !dir.inside_tree) return false;
    const int error = errno;
    struct stat status {};
    if (::fstat(dir.fd, &status) != 0 || ::fchmod(dir.fd, (status.st_mode & 07777) | kOwnerAll) != 0) {
      errno = error;
      return false;
    }
    return call() == 0;
  }

  void empty_directory(Directory parent, const char* name, mode_t mode, const std::filesystem::path& shown) {
    const auto open_it = [&] {
      return ::openat(parent.fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    };
    UniqueFd fd(open_it());
    if (!fd && refused(errno)) {
      // Unreadable or unsearchable. fchmodat follows links, but this entry was
      // just seen to be a directory, and O_NOFOLLOW below catches a swap.
      if (::fchmodat(parent.fd, name, (mode & 07777) | kOwnerAll, 0) == 0) fd = UniqueFd(open_it());
    }
    if (!fd) {
      note(shown, errno);
      return;
    }
    const Directory dir{fd.get(), true};
    for (const std::string& entry : entry_names(dir, shown)) remove(dir, entry.c_str(), shown / entry);
  }

  // Names first, removal after: a directory is not changed while it is read.
  std::vector<std::string> entry_names(Directory dir, const std::filesystem::path& shown) {
    std::vector<std::string> names;
    DIR* listing = nullptr;
    retry_after_opening(dir, [&] {
      const int copy = ::fcntl(dir.fd, F_DUPFD_CLOEXEC, 0);
      if (copy < 0) return -1;
      listing = ::fdopendir(copy);
      if (listing == nullptr) ::close(copy);
      return listing == nullptr ? -1 : 0;
    });
    if (listing == nullptr) {
      note(shown, errno);
      return names;
    }
    ::rewinddir(listing);
    while (const dirent* entry = ::readdir(listing)) {
      const std::string_view entry_name = entry->d_name;
      if (entry_name != "." && entry_name != "..") names.emplace_back(entry_name);
    }
    ::closedir(listing);
    return names;
  }
};

}  // namespace

std::optional<RemovalFailure> remove_tree(const std::filesystem::path& root) {
  const std::filesystem::path parent = root.has_parent_path() ? root.parent_path() : ".";
  const UniqueFd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent_fd) {
    if (errno == ENOENT) return std::nullopt;
    return RemovalFailure{root, os_error_reason(errno)};
  }
  Removal removal;
  removal.remove(Directory{parent_fd.get(), false}, root.filename().c_str(), root);
  return removal.first_failure;
}

}  // namespace fdi
