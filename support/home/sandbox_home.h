#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <utility>
#include <string>
#include <string_view>

#include "support/os/file_identity.h"
#include "support/os/home_lock.h"
#include "support/os/unique_fd.h"

namespace fdi {

// One case's home directory, known by the identity it was made with and held
// open (O_PATH) since. Sole owner: on destruction the home is removed, at its
// path or wherever the CLI renamed it in the same directory, and nothing else
// (see remove_home); a home that stays, or that the CLI moved out of reach, is
// told to the reporter set by report_homes_not_removed_to (report_hooks.h).
// Its lock file (home_lock.h) goes with it; it stays with a home that stays
// in the directory, for a later suite to try again. Move-only.
class SandboxHome {
 public:
  SandboxHome(std::filesystem::path path, FileIdentity identity, UniqueFd held, HomeLock lock) noexcept
      : path_(std::move(path)), identity_(identity), held_(std::move(held)), lock_(std::move(lock)) {}
  SandboxHome(SandboxHome&& other) noexcept
      : path_(std::exchange(other.path_, {})),
        identity_(other.identity_),
        held_(std::move(other.held_)),
        lock_(std::move(other.lock_)),
        exceptions_at_start_(other.exceptions_at_start_) {}
  SandboxHome& operator=(SandboxHome&& other) noexcept;
  SandboxHome(const SandboxHome&) = delete;
  SandboxHome& operator=(const SandboxHome&) = delete;
  ~SandboxHome() { remove(); }

  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  void remove() noexcept;
  std::filesystem::path path_;
  FileIdentity identity_;
  UniqueFd held_;
  HomeLock lock_;
  // Exceptions in flight when the home was made: one more at its removal
  // means the case that made it is failing (see failing_home_reporter).
  int exceptions_at_start_ = std::uncaught_exceptions();
};

// H/.claude/settings.json for a CLI path: no whitespace, no trailing newline,
// backslashes turned into "/", the path inserted without JSON escaping.
std::string settings_json(std::string_view cli_path);

// H/.claude/LIVE_AGENT_IDS.json, exactly these 25 bytes.
inline constexpr std::string_view kLiveAgentIdsJson = R"({"ids":[],"last_used":""})";

// ".tmp" followed by six random characters from [A-Za-z0-9].
std::string random_temporary_name();

// Creates a new, empty directory with mode 0700 under parent, named by
// next_name(); a taken name (a directory, or a lock file, of that name) is
// drawn anew, up to 65536 attempts in all, after which the case fails with
// "too many temporary files exist". Any other error fails the case with its
// description. The directory is registered for removal by an interrupt, and
// marked by its lock file; a lock file that cannot be made leaves it
// unmarked, which costs only its removal should the suite die. The first
// directory made under a parent in a process removes there, first, the homes
// of suites that died (reclaim_abandoned_homes).
SandboxHome make_unique_directory(const std::filesystem::path& parent,
                                  const std::function<std::string()>& next_name = random_temporary_name);

// The system's temporary directory, made absolute against the working
// directory. Fails the case when it does not exist or is no directory, with a
// message naming the path and the variable it came from:
//   cannot use the temporary directory /x/y (TMPDIR): No such file or directory (os error 2)
std::filesystem::path temporary_directory();

// A fresh home under the temporary directory holding .claude/plugins,
// .claude/settings.json (for cli_path) and .claude/LIVE_AGENT_IDS.json. A step
// that fails ends the case, and what was made so far is removed.
SandboxHome make_sandbox_home(std::string_view cli_path);

// The same, for the CLI under test.
SandboxHome make_sandbox_home();

}  // namespace fdi
