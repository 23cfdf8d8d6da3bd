#include "support/lifetime/under_way.h"

#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "support/os/home_lock.h"
#include "support/os/home_removal.h"
#include "support/os/pidfd.h"

namespace fdi {
namespace {

using Clock = std::chrono::steady_clock;

// How long an interrupt waits for the launchers to end their runs: they wait
// 10 s at most for what they killed to die.
constexpr auto kLaunchersWait = std::chrono::seconds(15);

struct Registry {
  // Shared by fixture steps, taken whole by an interrupt.
  std::shared_mutex gate;

  std::mutex members_mutex;
  // Told to end their runs by an interrupt: registered until just before
  // their reap, by id, with a pidfd their runs keep open until then.
  std::map<pid_t, int> launchers;
  struct Home {
    std::filesystem::path path;
    std::filesystem::path lock;  // empty for a home left unmarked
    FileIdentity lock_identity;
  };
  std::map<FileIdentity, Home> homes;
};

// Never destroyed: the interrupt thread may still use it while the process
// exits.
Registry& registry() {
  static Registry* const instance = new Registry;
  return *instance;
}

}  // namespace

std::shared_lock<std::shared_mutex> begin_fixture_step() {
  // An interrupt takes the gate whole and never gives it back.
  return std::shared_lock(registry().gate);
}

ChildStart begin_child_start() {
  // The gate first, as every fixture step takes it (rule 4).
  std::shared_lock step(registry().gate);
  return ChildStart{std::move(step), std::unique_lock(registry().members_mutex)};
}

void register_child(const ChildStart&, pid_t pid, int pidfd) {
  // The members are held by the ChildStart.
  registry().launchers.insert_or_assign(pid, pidfd);
}

void forget_child(pid_t pid) noexcept {
  Registry& r = registry();
  const std::lock_guard members(r.members_mutex);
  r.launchers.erase(pid);
}

void register_home(const std::filesystem::path& home, FileIdentity identity, const std::filesystem::path& lock,
                   FileIdentity lock_identity) {
  Registry& r = registry();
  const std::lock_guard members(r.members_mutex);
  r.homes.insert_or_assign(identity, Registry::Home{home, lock, lock_identity});
}

void forget_home(FileIdentity identity) noexcept {
  Registry& r = registry();
  const std::lock_guard members(r.members_mutex);
  r.homes.erase(identity);
}

void kill_everything_under_way() noexcept {
  Registry& r = registry();
  // Taken for good (rule 4).
  r.gate.lock();
  r.members_mutex.lock();
  // Through pidfds: a launcher the kernel reaped (SIGCHLD ignored) has
  // freed its id. A launcher that what it runs has stopped is woken to act.
  for (const auto& [pid, pidfd] : r.launchers) {
    signal_by_pidfd(pidfd, SIGTERM);
    signal_by_pidfd(pidfd, SIGCONT);
  }
}

void remove_homes_once_nothing_runs() noexcept {
  // The homes go only once nothing can write into them any more. The runs
  // still own their launchers: none is reaped here.
  const Registry& r = registry();
  const auto deadline = Clock::now() + kLaunchersWait;
  for (const auto& [pid, pidfd] : r.launchers) exits_by(pidfd, deadline);
  for (const auto& [identity, home] : r.homes) {
    // A home that stays keeps its lock file, for the next suite to try again.
    if (!remove_home(home.path, identity, -1) && !home.lock.empty()) {
      remove_home_lock_file(home.lock, home.lock_identity);
    }
  }
}

}  // namespace fdi
