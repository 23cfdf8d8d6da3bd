#include "support/os/home_lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <optional>
#include <string>

#include "support/os/tree_removal.h"
#include "support/os/unique_fd.h"

namespace fdi {
namespace {

// A finished mark: the header, then "<device> <inode>\n", 27 + 2 * 20 + 2
// bytes at most. Reading one more tells a longer file from a finished one.
constexpr std::size_t kLongestLockText = 128;

// How many times, a millisecond apart, a fresh lock file is tried before its
// name is given up.
constexpr int kLockTries = 100;

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool has_identity(const struct stat& status, FileIdentity identity) {
  return status.st_dev == identity.device && status.st_ino == identity.inode;
}

template <typename Number>
bool parse_number(std::string_view& text, char end, Number& number) {
  const auto parsed = std::from_chars(text.data(), text.data() + text.size(), number);
  if (parsed.ec != std::errc() || parsed.ptr == text.data() + text.size() || *parsed.ptr != end) return false;
  text.remove_prefix(static_cast<std::size_t>(parsed.ptr - text.data()) + 1);
  return true;
}

// The identity a finished mark holds; none for anything else, an unfinished
// one included.
std::optional<FileIdentity> parse_mark(std::string_view text) {
  if (text.substr(0, kHomeLockHeader.size()) != kHomeLockHeader) return std::nullopt;
  text.remove_prefix(kHomeLockHeader.size());
  // Digits only: from_chars takes a leading minus sign for signed types.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  FileIdentity identity;
  if (!parse_number(text, ' ', identity.device)) return std::nullopt;
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  if (!parse_number(text, '\n', identity.inode) || !text.empty()) return std::nullopt;
  return identity;
}

std::optional<FileIdentity> read_mark(int fd) {
  char text[kLongestLockText + 1];
  ssize_t got;
  while ((got = ::pread(fd, text, sizeof text, 0)) < 0 && errno == EINTR) {
  }
  if (got <= 0 || static_cast<std::size_t>(got) > kLongestLockText) return std::nullopt;
  return parse_mark(std::string_view(text, static_cast<std::size_t>(got)));
}

// Whether a name is one a home's mark has: ".tmp", six letters or digits (as
// random_temporary_name draws them), ".lock". Nothing else in the directory
// is looked at, let alone opened.
bool is_mark_name(std::string_view name) {
  constexpr std::string_view kPrefix = ".tmp";
  if (name.size() != kPrefix.size() + 6 + kHomeLockSuffix.size() || !name.starts_with(kPrefix) ||
      !name.ends_with(kHomeLockSuffix)) {
    return false;
  }
  for (const char c : name.substr(kPrefix.size(), 6)) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// One lock file in the directory open at dir: whether its home was removed.
bool reclaim(const std::filesystem::path& directory, int dir, const char* lock_name, std::string_view home_name) {
  // Looked at before it is opened: only this user's regular file is. An open
  // of a FIFO would wake its writers, another user's file is not ours to
  // read. What is looked at is what is opened: held through O_PATH (which
  // opens nothing and follows no link), then opened again through that.
  const UniqueFd path(::openat(dir, lock_name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat status {};
  if (!path || ::fstat(path.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::geteuid()) {
    return false;
  }
  const std::string through = "/proc/self/fd/" + std::to_string(path.get());
  const UniqueFd lock(::open(through.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!lock) return false;
  // Read before it is locked: another program's lock file, which only shares
  // the name's ending, is never locked here, not even for a moment.
  if (!read_mark(lock.get())) return false;
  // Held: its suite is alive.
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) return false;
  // Another suite may have reclaimed it between the open and the lock: it
  // removes the file before it lets go, and a new file may have the name by now.
  struct stat named {};
  if (::fstat(lock.get(), &status) != 0 || status.st_nlink == 0 ||
      ::fstatat(dir, lock_name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(status, named)) {
    return false;
  }
  const std::optional<FileIdentity> identity = read_mark(lock.get());
  if (!identity) return false;

  const std::string home(home_name);
  bool removed = false;
  struct stat at_home {};
  // Only the very directory the mark names, under the name it was made with:
  // looking for it anywhere else could meet another directory that was given
  // its inode number once it was gone.
  if (::fstatat(dir, home.c_str(), &at_home, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(at_home.st_mode) &&
      has_identity(at_home, *identity) && at_home.st_uid == ::geteuid()) {
    if (remove_tree(directory / home, *identity)) return false;  // stays, marked, for a later suite
    removed = true;
  }
  // Unlinked while locked: a suite that opened the file meanwhile finds it gone.
  ::unlinkat(dir, lock_name, 0);
  return removed;
}

struct CloseDirectory {
  void operator()(DIR* listing) const noexcept { ::closedir(listing); }
};

}  // namespace

void HomeLock::remove() noexcept {
  if (!fd_) return;
  remove_home_lock_file(path_, identity_);
  fd_.reset();
  path_.clear();
}

std::string home_lock_text(FileIdentity identity) {
  return std::string(kHomeLockHeader) + std::to_string(identity.device) + ' ' + std::to_string(identity.inode) + '\n';
}

void remove_home_lock_file(const std::filesystem::path& path, FileIdentity identity) noexcept {
  struct stat status {};
  if (::lstat(path.c_str(), &status) == 0 && has_identity(status, identity)) ::unlink(path.c_str());
}

std::pair<LockResult, HomeLock> lock_home(const std::filesystem::path& home, FileIdentity identity) {
  std::filesystem::path path = home;
  path += kHomeLockSuffix;
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
  if (!fd) return {errno == EEXIST ? LockResult::name_taken : LockResult::failed, HomeLock()};
  struct stat status {};
  bool locked = ::fstat(fd.get(), &status) == 0;
  // Nothing unfinished is locked by a reclaim; only a stranger could hold it,
  // and a home is never waited for without bound: after a while the name is
  // taken for taken.
  int tries = 0;
  while (locked && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) locked = false;
    if (locked && ++tries == kLockTries) {
      ::unlink(path.c_str());
      return {LockResult::name_taken, HomeLock()};
    }
    if (locked) ::usleep(1000);
  }
  if (!locked || !write_all(fd.get(), home_lock_text(identity))) {
    const int error = errno;
    ::unlink(path.c_str());
    errno = error;
    return {LockResult::failed, HomeLock()};
  }
  return {LockResult::locked, HomeLock(std::move(path), FileIdentity{status.st_dev, status.st_ino}, std::move(fd))};
}

std::size_t reclaim_abandoned_homes(const std::filesystem::path& directory) noexcept {
  std::size_t removed = 0;
  try {
    const UniqueFd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return 0;
    const int listed = ::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0);
    if (listed < 0) return 0;
    const std::unique_ptr<DIR, CloseDirectory> listing(::fdopendir(listed));
    if (!listing) {
      ::close(listed);
      return 0;
    }
    // Entries removed while the listing goes on may be listed or not; either
    // way each lock file is met at most once, and one met after its removal
    // is no longer there to open.
    while (const dirent* entry = ::readdir(listing.get())) {
      const std::string_view name = entry->d_name;
      if (!is_mark_name(name) || (entry->d_type != DT_UNKNOWN && entry->d_type != DT_REG)) continue;
      const std::string_view home = name.substr(0, name.size() - kHomeLockSuffix.size());
      if (reclaim(directory, dir.get(), entry->d_name, home)) ++removed;
    }
  } catch (...) {
    // Out of memory for a path: what is left stays for a later suite.
  }
  return removed;
}

}  // namespace fdi
