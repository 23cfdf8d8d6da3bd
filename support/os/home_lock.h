#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "support/os/file_identity.h"
#include "support/os/unique_fd.h"

// A suite can die without a word (SIGKILL, the out-of-memory killer, a CI
// runner's hard timeout) and leave its homes behind. Each home is therefore
// marked, beside it and never inside it (a home holds exactly what its case
// puts there), by a lock file "<home>.lock": made by the process that made the
// home, holding the home's identity, and locked with flock(2) by that process
// for as long as the home exists. The kernel lets go of the lock however the
// process ends, so a lock file nobody holds belongs to a suite that is gone,
// and the next suite to make a home in that directory removes what it left
// (reclaim_abandoned_homes).
//
// The lock file also reserves the home's name: a name whose lock file exists
// is never drawn again, so a home that a dead suite's CLI renamed away cannot
// lend its name to a new home of a living suite.
namespace fdi {

inline constexpr std::string_view kHomeLockSuffix = ".lock";

// What a finished lock file holds before the identity's two numbers.
inline constexpr std::string_view kHomeLockHeader = "file_drop_integration home\n";

// Sole owner of one home's lock: the file and the lock on it. Destruction lets
// go of the lock and leaves the file, which tells the next suite that the home
// is still to be removed; remove() takes the file away too. Move-only.
class HomeLock {
 public:
  HomeLock() = default;
  HomeLock(std::filesystem::path path, FileIdentity identity, UniqueFd fd) noexcept
      : path_(std::move(path)), identity_(identity), fd_(std::move(fd)) {}
  HomeLock(HomeLock&&) noexcept = default;
  HomeLock& operator=(HomeLock&&) noexcept = default;
  HomeLock(const HomeLock&) = delete;
  HomeLock& operator=(const HomeLock&) = delete;
  ~HomeLock() = default;

  const std::filesystem::path& path() const noexcept { return path_; }
  FileIdentity identity() const noexcept { return identity_; }
  explicit operator bool() const noexcept { return static_cast<bool>(fd_); }

  // Removes the lock file, only while its name still names the file this
  // holds (whatever the CLI put there instead stays), and lets go of the lock.
  void remove() noexcept;

 private:
  std::filesystem::path path_;
  FileIdentity identity_;
  UniqueFd fd_;
};

enum class LockResult { locked, name_taken, failed };

// Makes, locks and fills the lock file of the home just made at home with
// this identity. name_taken: a lock file of that name exists already (a dead
// suite's, whose home is gone): the home's name must be drawn anew, as if the
// directory had existed. failed: the file could not be made (errno says why);
// the home then goes unmarked.
std::pair<LockResult, HomeLock> lock_home(const std::filesystem::path& home, FileIdentity identity);

// The lock file's text for a home of this identity.
std::string home_lock_text(FileIdentity identity);

// Removes the lock file at path only while it is still the file of this
// identity. For the owner, and for an interrupt that removes the homes of a
// process about to die.
void remove_home_lock_file(const std::filesystem::path& path, FileIdentity identity) noexcept;

// Removes from directory every home whose lock file no living process holds,
// with its lock file: each lock file that this user owns, that is a regular
// file named "<name>.lock" with <name> as a home's (".tmp" and six letters or
// digits), and that holds a finished mark. Only such names are looked at, each
// without opening it (no link followed, no FIFO woken), and only this user's
// regular file is opened: what the directory holds besides costs only its
// listing. The home goes only
// when the directory named <name> is still the one the mark names and this
// user's, with the same confined removal as a case's own home (a link or
// another directory under that name stays, and only the lock file goes). A
// lock file still held, another user's, unfinished (a suite between making it
// and filling it, or one that died there), or anything else by that name is
// left as it is; so is a home that cannot be removed whole, and its lock file,
// for a later suite to try again. Says how many homes it removed. Never
// throws; what it cannot read it leaves alone.
std::size_t reclaim_abandoned_homes(const std::filesystem::path& directory) noexcept;

}  // namespace fdi
