#include "support/home/sandbox_home.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <random>
#include <set>

#include "support/home/cli_under_test.h"
#include "support/home/file_system.h"
#include "support/os/home_removal.h"
#include "support/lifetime/report_hooks.h"
#include "support/lifetime/under_way.h"
#include "support/text/case_failure.h"
#include "support/text/os_error_text.h"
#include "support/text/quoted.h"

namespace fdi {

SandboxHome& SandboxHome::operator=(SandboxHome&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
    identity_ = other.identity_;
    held_ = std::move(other.held_);
    lock_ = std::move(other.lock_);
    exceptions_at_start_ = other.exceptions_at_start_;
  }
  return *this;
}

void SandboxHome::remove() noexcept {
  if (path_.empty()) return;
  if (std::uncaught_exceptions() > exceptions_at_start_) {
    if (const FailingHomeReporter report = failing_home_reporter()) report(path_, held_.get());
  }
  const auto failure = remove_home(path_, identity_, held_.get());
  if (failure) {
    if (const HomeNotRemovedReporter report = home_not_removed_reporter()) report(path_, *failure);
  }
  // Marked, a home that stays is tried again by the next suite; only one
  // known to have been moved out of reach is nobody's to remove.
  if (!failure || hangs_elsewhere_than(held_.get(), path_.parent_path())) lock_.remove();
  forget_home(identity_);
  path_.clear();
  held_.reset();
  lock_ = HomeLock();
}

std::string settings_json(std::string_view cli_path) {
  std::string path(cli_path);
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  return R"({"env":{"ZIB":")" + path + R"(","LIVE":")" + path + R"( live"},"hooks":{}})";
}

std::string random_temporary_name() {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 engine{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string name = ".tmp";
  for (int i = 0; i < 6; ++i) name += kAlphabet[pick(engine)];
  return name;
}

namespace {

// Once per directory and process: the homes of suites that died there are
// not this run's to wait for.
void reclaim_once(const std::filesystem::path& parent) {
  static std::mutex mutex;
  static std::set<std::filesystem::path> reclaimed;
  {
    const std::lock_guard lock(mutex);
    if (!reclaimed.insert(parent).second) return;
  }
  reclaim_abandoned_homes(parent);
}

}  // namespace

SandboxHome make_unique_directory(const std::filesystem::path& parent,
                                  const std::function<std::string()>& next_name) {
  constexpr int kAttempts = 65536;
  reclaim_once(parent);
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::filesystem::path candidate = parent / next_name();
    const auto step = begin_fixture_step();
    // 0700: the home sits in a shared temporary directory.
    if (::mkdir(candidate.c_str(), 0700) == 0) {
      // Held from the start: whatever the CLI does with the name, this stays
      // the home, and tells whether the home was removed or moved away.
      UniqueFd held(::open(candidate.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      struct stat status {};
      if (!held || ::fstat(held.get(), &status) != 0) {
        const int error = errno;
        ::rmdir(candidate.c_str());
        fail(os_error_description("cannot open directory", candidate, error));
      }
      const FileIdentity identity{status.st_dev, status.st_ino};
      auto [locked, lock] = lock_home(candidate, identity);
      if (locked == LockResult::name_taken) {
        // A dead suite's lock file whose home is gone: the name stays its own
        // until a reclaim takes the file away.
        ::rmdir(candidate.c_str());
        continue;
      }
      register_home(candidate, identity, lock.path(), lock.identity());
      return SandboxHome(std::move(candidate), identity, std::move(held), std::move(lock));
    }
    if (errno != EEXIST) fail(os_error_description("cannot create directory", candidate, errno));
  }
  fail("too many temporary files exist");
}

std::filesystem::path temporary_directory() {
  std::error_code error;
  const std::filesystem::path found = std::filesystem::temp_directory_path(error);
  if (!error) return std::filesystem::absolute(found);
  // The library does not say which path it tried: look it up as it does, to
  // name it.
  std::string source = "the default";
  std::filesystem::path tried = "/tmp";
  for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
    if (const char* value = ::secure_getenv(name)) {
      source = name;
      tried = value;
      break;
    }
  }
  std::error_code ignored;
  if (const auto absolute = std::filesystem::absolute(tried, ignored); !ignored) tried = absolute;
  fail("cannot use the temporary directory " + path_text(tried) + " (" + source + "): " + os_error_reason(error.value()));
}

SandboxHome make_sandbox_home(std::string_view cli_path) {
  SandboxHome home = make_unique_directory(temporary_directory());
  const std::filesystem::path host = home.path() / ".claude";
  create_directory_tree(host / "plugins");
  write_file(host / "settings.json", settings_json(cli_path));
  write_file(host / "LIVE_AGENT_IDS.json", kLiveAgentIdsJson);
  return home;
}

SandboxHome make_sandbox_home() { return make_sandbox_home(cli_under_test_path()); }

}  // namespace fdi
