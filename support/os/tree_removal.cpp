#include "support/os/tree_removal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/text/os_error_text.h"
#include "support/os/tree_entry.h"
#include "support/os/unique_fd.h"

namespace fdi {
namespace {

constexpr mode_t kOwnerAll = S_IRWXU;
constexpr std::string_view kMountPoint = "a mount point (another file system or a bind mount is mounted there)";
constexpr std::string_view kNotThatDirectory = "no longer the directory it was (moved away or replaced)";
// Stands for kMountPoint between the calls below: none of them returns it on
// its own (only openat2 with RESOLVE_NO_XDEV would).
constexpr int kOtherMount = EXDEV;

bool refused(int error) { return error == EACCES || error == EPERM; }

// Gives the owner read, write and search on the directory open at fd, keeping
// the other bits. fd is an ordinary descriptor, so this changes that very
// directory whatever its name now names.
bool open_up(int fd) {
  struct stat status {};
  return ::fstat(fd, &status) == 0 && ::fchmod(fd, (status.st_mode & 07777) | kOwnerAll) == 0;
}

// One directory on the way from the home down to the one being emptied.
struct Level {
  std::string name;  // in the level above; the home's in the directory it hangs from
  dev_t device = 0;
  ino_t inode = 0;
  std::vector<std::string> entries;  // listed once on the way in, removed from the back
};

// Holds one directory of the tree open at a time, whatever the depth: the
// deepest level. Going back up is through "..", taken only when it is the
// directory the walk came from; otherwise the levels are opened again from the
// top by name, each checked, so the walk never leaves the tree whatever is
// renamed meanwhile. Paths are built only for the failure reported.
class Removal {
 public:
  Removal(std::filesystem::path root, UniqueFd above, std::optional<FileIdentity> expected)
      : root_(std::move(root)), above_(std::move(above)), expected_(expected) {}

  std::optional<RemovalFailure> remove(const std::string& name) {
    TreeEntry top;
    if (!look_up_entry(above_.get(), name, top)) {
      if (errno != ENOENT) note(0, name, errno);
      return first_failure_;
    }
    if (!is_expected(top)) {
      note(0, name, kNotThatDirectory);
      return first_failure_;
    }
    if (!top.directory) {
      unlink(name, 0);
      return first_failure_;
    }
    // The home itself may be a mount point: what is mounted there is not ours.
    if (!look_up_open(above_.get(), holder_)) {
      note(0, name, errno);
      return first_failure_;
    }
    if (!Mount{holder_.device, holder_.mount_id}.holds(top)) {
      note(0, name, kMountPoint);
      return first_failure_;
    }
    mount_ = Mount{top.device, top.mount_id};
    listing_.resize(32 * 1024);
    enter(name);
    while (!levels_.empty()) {
      Level& level = levels_.back();
      if (level.entries.empty()) {
        leave();
        continue;
      }
      const std::string entry = std::move(level.entries.back());
      level.entries.pop_back();
      remove_entry(entry);
    }
    return first_failure_;
  }

 private:
  // Whether the entry may be the tree's top: any entry when no identity was
  // given, else only that directory.
  bool is_expected(const TreeEntry& entry) const {
    return !expected_ || (entry.directory && entry.device == expected_->device && entry.inode == expected_->inode);
  }

  // The directory being worked in: the deepest level, or the one the tree
  // hangs from, which is never changed.
  int here() const { return here_ ? here_.get() : above_.get(); }

  // Runs the call; when the directory worked in refuses it and lies inside the
  // tree, gives its owner full access and runs it once more. False when it
  // failed (errno says why).
  template <typename Call>
  bool retrying(Call call) {
    if (call()) return true;
    if (!refused(errno) || !here_) return false;
    const int refusal = errno;
    if (!open_up(here_.get())) {
      errno = refusal;
      return false;
    }
    return call();
  }

  void remove_entry(const std::string& name) {
    TreeEntry seen;
    if (!retrying([&] { return look_up_entry(here(), name, seen); })) {
      if (errno != ENOENT) note(levels_.size(), name, errno);
      return;
    }
    if (!seen.directory) {
      unlink(name, 0);
    } else if (!mount_.holds(seen)) {
      note(levels_.size(), name, kMountPoint);
    } else {
      enter(name);
    }
  }

  void unlink(const std::string& name, int flags) {
    if (!retrying([&] { return ::unlinkat(here(), name.c_str(), flags) == 0; }) && errno != ENOENT) {
      note(levels_.size(), name, errno);
    }
  }

  // Opens the directory name of the one worked in and makes it the deepest
  // level, its entries listed.
  void enter(const std::string& name) {
    UniqueFd opened = open_directory(name);
    if (!opened) {
      if (errno == ENOTDIR || errno == ELOOP) {
        unlink(name, 0);  // swapped for something else since it was looked at
      } else if (errno == kOtherMount) {
        note(levels_.size(), name, kMountPoint);
      } else if (errno != ENOENT) {
        note(levels_.size(), name, errno);
      }
      return;
    }
    TreeEntry entry;
    if (!look_up_open(opened.get(), entry)) {
      note(levels_.size(), name, errno);
      return;
    }
    if (!mount_.holds(entry)) {
      note(levels_.size(), name, kMountPoint);
      return;
    }
    // The top swapped between its look-up and its opening.
    if (levels_.empty() && !is_expected(entry)) {
      note(0, name, kNotThatDirectory);
      return;
    }
    levels_.push_back(Level{name, entry.device, entry.inode, {}});
    here_ = std::move(opened);
    list_entries();
  }

  // A directory that refuses to be read is changed only through a descriptor
  // of its own, checked to be a directory on the home's mount first: a name
  // could be swapped for a link to something outside between the check and
  // the change. fchmod does not take an O_PATH descriptor on older kernels;
  // its /proc/self/fd link leads to the opened inode itself.
  UniqueFd open_directory(const std::string& name) {
    UniqueFd fd(::openat(here(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd || !refused(errno)) return fd;
    const int refusal = errno;
    const UniqueFd inode(::openat(here(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!inode) return UniqueFd();
    TreeEntry entry;
    if (!look_up_open(inode.get(), entry)) return UniqueFd();
    if (!entry.directory || !mount_.holds(entry)) {
      errno = entry.directory ? kOtherMount : ENOTDIR;
      return UniqueFd();
    }
    const std::string link = "/proc/self/fd/" + std::to_string(inode.get());
    if (::fchmodat(AT_FDCWD, link.c_str(), entry.mode | kOwnerAll, 0) != 0) {
      errno = refusal;
      return UniqueFd();
    }
    return UniqueFd(::openat(inode.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }

  // Names first, removal after: a directory is not changed while it is read.
  void list_entries() {
    // A directory removed under the walk lists as empty or as gone.
    if (const int error = read_names(here_.get(), listing_, levels_.back().entries); error != 0 && error != ENOENT) {
      note(levels_.size() - 1, levels_.back().name, error);
    }
  }

  // The deepest level is empty (or all that could go has gone): back up one
  // level and remove it there.
  void leave() {
    const Level left = std::move(levels_.back());
    levels_.pop_back();
    if (levels_.empty()) {
      here_.reset();
    } else if (!climb()) {
      return;
    }
    unlink(left.name, AT_REMOVEDIR);
  }

  // Makes the level above the one just left the one worked in. False when it
  // is no longer where the walk left it: the levels from there down are
  // dropped, and what they held is not the tree's any more (or, moved
  // elsewhere inside it, keeps its new parent from being removed).
  bool climb() {
    const Level& above = levels_.back();
    UniqueFd up;
    const bool opened = retrying([&] {
      up = UniqueFd(::openat(here_.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      return static_cast<bool>(up);
    });
    TreeEntry entry;
    if (opened && look_up_open(up.get(), entry) && entry.device == above.device && entry.inode == above.inode &&
        still_in_its_place(up.get())) {
      here_ = std::move(up);
      return true;
    }
    return descend_again();
  }

  // Whether the deepest level, open at fd, still hangs from the level recorded
  // above it: moved out of the home, its ".." is elsewhere. One look a climb
  // keeps the walk linear; a move further up shows when the walk climbs there,
  // and only what was listed below it in the home goes meanwhile.
  bool still_in_its_place(int fd) const {
    const std::size_t depth = levels_.size();
    const dev_t device = depth >= 2 ? levels_[depth - 2].device : holder_.device;
    const ino_t inode = depth >= 2 ? levels_[depth - 2].inode : holder_.inode;
    TreeEntry parent;
    return look_up(fd, "..", AT_SYMLINK_NOFOLLOW, parent) && parent.device == device && parent.inode == inode;
  }

  bool descend_again() {
    here_.reset();
    UniqueFd current;
    for (std::size_t depth = 0; depth < levels_.size(); ++depth) {
      const Level& level = levels_[depth];
      UniqueFd next(::openat(current ? current.get() : above_.get(), level.name.c_str(),
                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      TreeEntry entry;
      const bool same =
          next && look_up_open(next.get(), entry) && entry.device == level.device && entry.inode == level.inode;
      if (!same) {
        if (!next && errno != ENOENT) note(depth, level.name, errno);
        levels_.erase(levels_.begin() + static_cast<std::ptrdiff_t>(depth), levels_.end());
        here_ = std::move(current);
        return false;
      }
      current = std::move(next);
    }
    here_ = std::move(current);
    return true;
  }

  void note(std::size_t depth, std::string_view name, int code) {
    if (!first_failure_) first_failure_ = RemovalFailure{path_of(depth, name), os_error_reason(code)};
  }

  void note(std::size_t depth, std::string_view name, std::string_view reason) {
    if (!first_failure_) first_failure_ = RemovalFailure{path_of(depth, name), std::string(reason)};
  }

  // The path of the entry name of the level at depth (the tree itself at 0),
  // as the caller named the tree.
  std::filesystem::path path_of(std::size_t depth, std::string_view name) const {
    if (depth == 0) return root_;
    std::filesystem::path path = root_;
    for (std::size_t level = 1; level < depth; ++level) path /= levels_[level].name;
    return path / name;
  }

  const std::filesystem::path root_;
  const UniqueFd above_;
  const std::optional<FileIdentity> expected_;
  TreeEntry holder_;  // the directory the tree hangs from
  Mount mount_;
  std::vector<Level> levels_;
  UniqueFd here_;
  std::vector<char> listing_;
  std::optional<RemovalFailure> first_failure_;
};

}  // namespace

namespace {

std::optional<RemovalFailure> remove_tree_if(const std::filesystem::path& root, std::optional<FileIdentity> expected) {
  // "/tmp/x/" names /tmp/x, though its last component is empty.
  std::string text = root.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  if (text.empty()) return std::nullopt;
  std::filesystem::path tree(std::move(text));
  const std::string name = tree.filename().native();
  if (name.empty() || name == "." || name == "..") return RemovalFailure{tree, os_error_reason(EINVAL)};

  // Only looked into, never changed, so it needs no permission to read.
  const std::filesystem::path parent = tree.has_parent_path() ? tree.parent_path() : ".";
  UniqueFd above(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!above) {
    if (errno == ENOENT) return std::nullopt;
    return RemovalFailure{tree, os_error_reason(errno)};
  }
  return Removal(std::move(tree), std::move(above), expected).remove(name);
}

}  // namespace

std::optional<RemovalFailure> remove_tree(const std::filesystem::path& root) { return remove_tree_if(root, std::nullopt); }

std::optional<RemovalFailure> remove_tree(const std::filesystem::path& root, FileIdentity expected) {
  return remove_tree_if(root, expected);
}

}  // namespace fdi
