#include "support/lifetime/under_way.h"

#include <signal.h>

#include <atomic>
#include <map>
#include <set>
#include <vector>

#include "support/os/adopted_processes.h"
#include "support/os/home_removal.h"

namespace fdi {
namespace {

using Clock = std::chrono::steady_clock;

// While orphans keep exiting, the next look comes this soon: a CLI that forks
// helpers in a loop then leaves few zombies at any moment.
constexpr auto kOrphanReapPeriodWhileTheyExit = std::chrono::milliseconds(2);

struct Registry {
  // Shared by fixture steps, taken whole by an interrupt.
  std::shared_mutex gate;

  std::mutex members_mutex;
  int runs_in_flight = 0;
  // Killed with their groups by an interrupt: registered until just before
  // their reap.
  std::set<pid_t> children;
  // Spared by sweeps: registered until just after their reap. An id may be
  // here twice for a moment: reaped, and already another run's child.
  std::multiset<pid_t> run_children;
  std::map<FileIdentity, std::filesystem::path> homes;

  // When a run's loop next reaps exited orphans, in steady-clock ticks.
  std::atomic<Clock::rep> next_orphan_reap{0};
};

// Never destroyed: the interrupt thread may still use it while the process
// exits.
Registry& registry() {
  static Registry* const instance = new Registry;
  return *instance;
}

// Sweeps the children, sparing the runs' (rule 3). Without the memory to
// list those, nothing is swept: a run's child could be taken for an orphan.
std::size_t sweep_sparing_runs(const Registry& r, ChildSweep sweep) noexcept {
  try {
    sweep.spared.assign(r.run_children.begin(), r.run_children.end());
  } catch (...) {
    return 0;
  }
  return sweep_children(sweep);
}

Clock::time_point time_at(Clock::rep ticks) { return Clock::time_point(Clock::duration(ticks)); }

}  // namespace

std::shared_lock<std::shared_mutex> begin_fixture_step() {
  // An interrupt takes the gate whole and never gives it back.
  return std::shared_lock(registry().gate);
}

RunInFlight::~RunInFlight() {
  if (!counted_) return;
  Registry& r = registry();
  const std::lock_guard members(r.members_mutex);
  // Held through the sweep: no run can start a child meanwhile.
  if (--r.runs_in_flight == 0) sweep_sparing_runs(r, {.kill = true, .wait = true, .reap = true, .spared = {}});
}

RunInFlight begin_run() {
  adopt_orphans();
  Registry& r = registry();
  const std::lock_guard members(r.members_mutex);
  ++r.runs_in_flight;
  return RunInFlight();
}

Clock::time_point reap_exited_orphans(Clock::time_point now) noexcept {
  Registry& r = registry();
  std::atomic<Clock::rep>& next = r.next_orphan_reap;
  Clock::rep due = next.load();
  // One run a period does it; the others come back when it is due again.
  if (now.time_since_epoch().count() < due) return time_at(due);
  const Clock::time_point later = now + kOrphanReapPeriod;
  if (!next.compare_exchange_strong(due, later.time_since_epoch().count())) return time_at(due);
  if (!has_exited_child()) return later;
  const Clock::time_point soon = now + kOrphanReapPeriodWhileTheyExit;
  // Taken by a child's start, the end of the last run or an interrupt: the
  // next run to come by tries again soon.
  const std::unique_lock members(r.members_mutex, std::try_to_lock);
  if (members.owns_lock() && sweep_sparing_runs(r, {.reap = true, .spared = {}}) == 0) return later;
  next = soon.time_since_epoch().count();
  return soon;
}

ChildStart begin_child_start() {
  // The gate first, as every fixture step takes it (rule 1).
  std::shared_lock step(registry().gate);
  return ChildStart{std::move(step), std::unique_lock(registry().members_mutex)};
}

void register_child(const ChildStart&, pid_t pid) {
  // The members are held by the ChildStart.
  Registry& r = registry();
  r.children.insert(pid);
  r.run_children.insert(pid);
}

void forget_child(pid_t pid) noexcept {
  Registry& r = registry();
  const std::lock_guard members(r.members_mutex);
  r.children.erase(pid);
}

void child_reaped(pid_t pid) noexcept {
  Registry& r = registry();
  const std::lock_guard members(r.members_mutex);
  if (const auto it = r.run_children.find(pid); it != r.run_children.end()) r.run_children.erase(it);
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
  // Taken for good (rule 1).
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
