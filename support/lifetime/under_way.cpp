#include "support/lifetime/under_way.h"

#include <signal.h>

#include <map>
#include <mutex>
#include <set>

#include "support/os/adopted_processes.h"
#include "support/os/home_removal.h"

namespace fdi {
namespace {

struct Registry {
  // Shared by fixture steps, taken whole by an interrupt.
  std::shared_mutex gate;

  std::mutex members_mutex;
  int runs_in_flight = 0;
  std::set<pid_t> children;
  std::map<FileIdentity, std::filesystem::path> homes;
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

RunInFlight::~RunInFlight() {
  if (!counted_) return;
  Registry& r = registry();
  const std::lock_guard members(r.members_mutex);
  // Held through the sweep: no run can start a child that it would take for
  // an adopted one.
  if (--r.runs_in_flight == 0) sweep_children({.kill = true, .wait = true, .reap = true, .spared = {}});
}

RunInFlight begin_run() {
  adopt_orphans();
  Registry& r = registry();
  const std::lock_guard members(r.members_mutex);
  ++r.runs_in_flight;
  return RunInFlight();
}

void register_child(pid_t pid) {
  Registry& r = registry();
  const std::lock_guard members(r.members_mutex);
  r.children.insert(pid);
}

void forget_child(pid_t pid) noexcept {
  Registry& r = registry();
  const std::lock_guard members(r.members_mutex);
  r.children.erase(pid);
}

void register_home(const std::filesystem::path& home, FileIdentity identity) {
  Registry& r = registry();
  const std::lock_guard members(r.members_mutex);
  r.homes.insert_or_assign(identity, home);
}

void forget_home(FileIdentity identity) noexcept {
  Registry& r = registry();
  const std::lock_guard members(r.members_mutex);
  r.homes.erase(identity);
}

void kill_everything_under_way() noexcept {
  // First without a lock: a run's end may hold the members for a while as it
  // waits for what it killed, and nothing below the suite waits for that.
  kill_descendants();
  Registry& r = registry();
  // Taken for good: every thread that wants to begin a step or a run, or to
  // forget a child or a home, waits for the process to die, so no run reaps
  // its child while the interrupt looks at it.
  r.gate.lock();
  r.members_mutex.lock();
  for (const pid_t pid : r.children) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
  // Again, for what a fixture step under way started meanwhile.
  kill_descendants();
}

void remove_homes_once_nothing_runs() noexcept {
  // The homes go only once nothing can write into them any more. The runs
  // still own their children: none is reaped here.
  sweep_children({.kill = true, .wait = true, .spared = {}});
  for (const auto& [identity, home] : registry().homes) remove_home(home, identity, -1);
}

}  // namespace fdi
