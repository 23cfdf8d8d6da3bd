#include "support/interrupts.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <thread>

#include "support/adopted_processes.h"
#include "support/tree_removal.h"

namespace fdi {
namespace {

constexpr int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP};

struct Registry {
  // Shared by fixture steps, taken whole by an interrupt.
  std::shared_mutex gate;

  std::mutex members_mutex;
  int runs_in_flight = 0;
  std::set<pid_t> children;
  std::set<std::filesystem::path> homes;
};

// Never destroyed: the interrupt thread may still use it while the process
// exits.
Registry& registry() {
  static Registry* const instance = new Registry;
  return *instance;
}

// Ends the process by the signal once everything under way is ended. The locks
// are never released: every thread that wants to begin a step, a run, or to
// forget a child or a home, waits for the process to die, so no run reaps its
// child while this looks at it.
[[noreturn]] void end_everything_under_way(int signal_number, const sigset_t& handled) noexcept {
  Registry& r = registry();
  const std::unique_lock gate(r.gate);
  const std::lock_guard members(r.members_mutex);
  // With the signals still blocked: a second one cannot cut this short, and
  // nothing the CLI started outlives the suite.
  for (const pid_t pid : r.children) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
  kill_descendants();

  // From here on another of these signals ends the process at once.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (const int s : kInterrupts) {
    if (::sigismember(&handled, s)) ::sigaction(s, &default_action, nullptr);
  }
  ::pthread_sigmask(SIG_UNBLOCK, &handled, nullptr);

  // The homes go only once nothing can write into them any more. The runs'
  // children are left for their runs to reap: their ids stay theirs.
  wait_for_children_to_exit();
  for (const std::filesystem::path& home : r.homes) remove_tree(home);
  ::raise(signal_number);
  ::_exit(128 + signal_number);  // not reached: the default action ends us
}

[[noreturn]] void handle_one(sigset_t handled) {
  int signal_number = 0;
  while (::sigwait(&handled, &signal_number) != 0) {
  }
  end_everything_under_way(signal_number, handled);
}

}  // namespace

void handle_interrupts() {
  sigset_t handled;
  ::sigemptyset(&handled);
  for (const int s : kInterrupts) {
    struct sigaction current {};
    // A shell starts background jobs with these ignored; they stay ignored.
    if (::sigaction(s, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) ::sigaddset(&handled, s);
  }
  ::pthread_sigmask(SIG_BLOCK, &handled, nullptr);
  std::thread(handle_one, handled).detach();
}

void wait_out_interrupt() {
  // An interrupt holds the gate until the process dies.
  const std::shared_lock step(registry().gate);
}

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
  if (--r.runs_in_flight == 0) end_adopted_processes();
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

void register_home(const std::filesystem::path& home) {
  Registry& r = registry();
  const std::lock_guard members(r.members_mutex);
  r.homes.insert(home);
}

void forget_home(const std::filesystem::path& home) noexcept {
  Registry& r = registry();
  const std::lock_guard members(r.members_mutex);
  r.homes.erase(home);
}

}  // namespace fdi
