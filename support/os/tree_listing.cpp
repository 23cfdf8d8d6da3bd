#include "support/os/tree_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string_view>
#include <vector>

#include "support/os/tree_entry.h"
#include "support/os/unique_fd.h"
#include "support/text/os_error_text.h"
#include "support/text/quoted.h"
#include "support/text/utf8.h"

namespace fdi {
namespace {

// A name as its directory's read gave it.
struct ListedName {
  std::string name;
  unsigned char type = DT_UNKNOWN;  // DT_ value
};

// One directory on the way down from the top to the one being listed. Only its
// own name is kept, not its path: a hostile tree may be deep enough for paths
// kept at every level to exhaust memory.
struct ListedLevel {
  std::string name;  // in the level above; empty for the top itself
  dev_t device = 0;
  ino_t inode = 0;
  std::vector<ListedName> names;  // taken from the back; sorted, last first, while lines are kept
};

std::string listed_kind_text(int dir, const std::string& name, const TreeEntry& entry) {
  switch (entry.type) {
    case S_IFDIR: return "directory";
    case S_IFREG: return "file, " + std::to_string(entry.size) + " bytes";
    case S_IFIFO: return "FIFO";
    case S_IFSOCK: return "socket";
    case S_IFCHR: return "character device";
    case S_IFBLK: return "block device";
    case S_IFLNK: {
      std::string target(PATH_MAX, '\0');
      const ssize_t length = ::readlinkat(dir, name.c_str(), target.data(), target.size());
      if (length < 0) return "link (" + os_error_reason(errno) + ")";
      target.resize(static_cast<std::size_t>(length));
      return "link to " + quoted_text(decode_utf8_lossy(target));
    }
    default: return "of an unknown kind";
  }
}

class Listing {
 public:
  Listing(std::size_t max_entries, std::size_t max_bytes) : max_entries_(max_entries), max_bytes_(max_bytes) {}

  std::string list(int fd) {
    top_ = UniqueFd(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    TreeEntry top;
    if (!top_ || !look_up_open(top_.get(), top)) return "(cannot be listed: " + os_error_reason(errno) + ")\n";
    mount_ = Mount{top.device, top.mount_id};
    buffer_.resize(32 * 1024);
    here_ = UniqueFd(::dup(top_.get()));
    if (!here_) return "(cannot be listed: " + os_error_reason(errno) + ")\n";
    push(std::string(), top);
    while (!levels_.empty()) {
      ListedLevel& level = levels_.back();
      if (level.names.empty()) {
        levels_.pop_back();
        if (!levels_.empty()) climb();
        continue;
      }
      const ListedName name = std::move(level.names.back());
      level.names.pop_back();
      visit(name);
    }
    if (not_listed_ != 0) text_ += more_not_shown(not_listed_, "entries not listed") + "\n";
    return std::move(text_);
  }

 private:
  void visit(const ListedName& listed) {
    // Past the bounds an entry is only counted: what the read told of it is
    // enough, but for a directory, entered to count what it holds.
    if (!keeping_ && listed.type != DT_DIR && listed.type != DT_UNKNOWN) {
      ++not_listed_;
      return;
    }
    const std::string& name = listed.name;
    TreeEntry entry;
    if (!look_up_entry(here_.get(), name, entry)) {
      const int error = errno;
      if (error != ENOENT) add(name, [&] { return "(" + os_error_reason(error) + ")"; });
      return;
    }
    if (!entry.directory) {
      add(name, [&] { return listed_kind_text(here_.get(), name, entry); });
      return;
    }
    if (!mount_.holds(entry)) {
      add(name, [] { return std::string("directory, a mount point (not entered)"); });
      return;
    }
    UniqueFd opened(::openat(here_.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    const int error = errno;
    TreeEntry seen;
    if (!opened || !look_up_open(opened.get(), seen) || seen.device != entry.device || seen.inode != entry.inode) {
      add(name, [&] {
        return opened ? std::string("directory (changed while listed)") : "directory (" + os_error_reason(error) + ")";
      });
      return;
    }
    add(name, [] { return std::string("directory"); });
    here_ = std::move(opened);
    push(name, seen);
  }

  // Past the bounds the order does not matter: names are not sorted, and what
  // is no directory is counted as it is read, not kept.
  void push(std::string name, const TreeEntry& entry) {
    ListedLevel level{std::move(name), entry.device, entry.inode, {}};
    read_entries(here_.get(), buffer_, [&](std::string_view read, unsigned char type) {
      if (!keeping_ && type != DT_DIR && type != DT_UNKNOWN) {
        ++not_listed_;
      } else {
        level.names.push_back(ListedName{std::string(read), type});
      }
    });
    if (keeping_) {
      std::sort(level.names.begin(), level.names.end(),
                [](const ListedName& a, const ListedName& b) { return a.name > b.name; });
    }
    levels_.push_back(std::move(level));
  }

  // Back to the deepest level left: through "..", when it is that directory,
  // else down again from the top, each step checked. Where that fails, the
  // levels from there are dropped: the tree changed under the listing.
  void climb() {
    const ListedLevel& back = levels_.back();
    UniqueFd up(::openat(here_.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    TreeEntry entry;
    if (up && look_up_open(up.get(), entry) && entry.device == back.device && entry.inode == back.inode) {
      here_ = std::move(up);
      return;
    }
    UniqueFd current(::dup(top_.get()));
    for (std::size_t depth = 1; current && depth < levels_.size(); ++depth) {
      const ListedLevel& level = levels_[depth];
      UniqueFd next(::openat(current.get(), level.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next || !look_up_open(next.get(), entry) || entry.device != level.device || entry.inode != level.inode) {
        levels_.erase(levels_.begin() + static_cast<std::ptrdiff_t>(depth), levels_.end());
        break;
      }
      current = std::move(next);
    }
    here_ = std::move(current);
    if (!here_) levels_.clear();
  }

  // The entry name of the deepest level, as a line when the bounds leave room
  // for it, else counted. kind() is asked only while lines are kept: once they
  // are not, no link is read and no text made.
  template <typename Kind>
  void add(const std::string& name, Kind kind) {
    if (keeping_ && lines_ < max_entries_) {
      const std::string kind_text = kind();
      // Neither decoding nor quoting shortens a path, and a line adds two
      // quotes, a space and a newline: a path too long to fit is not joined.
      if (path_size(name) + kind_text.size() + 4 <= max_bytes_ - text_.size()) {
        const std::string line = quoted_text(decode_utf8_lossy(path_of(name))) + " " + kind_text + "\n";
        if (line.size() <= max_bytes_ - text_.size()) {
          text_ += line;
          ++lines_;
          return;
        }
      }
    }
    keeping_ = false;
    ++not_listed_;
  }

  std::size_t path_size(const std::string& name) const {
    std::size_t size = name.size();
    for (std::size_t depth = 1; depth < levels_.size(); ++depth) size += levels_[depth].name.size() + 1;
    return size;
  }

  // The path of the entry name of the deepest level, relative to the top.
  std::string path_of(const std::string& name) const {
    std::string path;
    path.reserve(path_size(name));
    for (std::size_t depth = 1; depth < levels_.size(); ++depth) path.append(levels_[depth].name).push_back('/');
    return path.append(name);
  }

  const std::size_t max_entries_;
  const std::size_t max_bytes_;
  UniqueFd top_;
  UniqueFd here_;
  Mount mount_;
  std::vector<ListedLevel> levels_;
  std::vector<char> buffer_;
  std::string text_;
  std::size_t lines_ = 0;
  bool keeping_ = true;
  std::uint64_t not_listed_ = 0;
};

}  // namespace

std::string tree_listing(int fd, std::size_t max_entries, std::size_t max_bytes) {
  return Listing(max_entries, max_bytes).list(fd);
}

}  // namespace fdi
