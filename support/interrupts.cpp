#include "support/interrupts.h"

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <thread>

#include "support/case_failure.h"
#include "support/tree_removal.h"

namespace fdi {
namespace {

constexpr int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP};

struct Registry {
  // Shared by fixture steps, taken whole by an interrupt.
  std::shared_mutex gate;
  bool interrupted = false;  // written with the gate taken whole

  std::mutex members_mutex;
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
// are never released: every thread that wants to begin a step, or to forget a
// child or a home, waits for the process to die, and none sees a child this
// thread has reaped.
[[noreturn]] void end_everything_under_way(int signal_number) noexcept {
  Registry& r = registry();
  const std::unique_lock gate(r.gate);
  r.interrupted = true;
  const std::lock_guard members(r.members_mutex);
  for (const pid_t pid : r.children) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
  for (const pid_t pid : r.children) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  for (const std::filesystem::path& home : r.homes) remove_tree(home);
  ::raise(signal_number);
  ::_exit(128 + signal_number);  // not reached: the default action ends us
}

[[noreturn]] void handle_one(sigset_t handled) {
  int signal_number = 0;
  while (::sigwait(&handled, &signal_number) != 0) {
  }
  // From here on another of these signals ends the process at once.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (const int s : kInterrupts) {
    if (::sigismember(&handled, s)) ::sigaction(s, &default_action, nullptr);
  }
  ::pthread_sigmask(SIG_UNBLOCK, &handled, nullptr);

  end_everything_under_way(signal_number);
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

std::shared_lock<std::shared_mutex> begin_fixture_step(std::source_location where) {
  std::shared_lock step(registry().gate);
  if (registry().interrupted) fail("the suite is being interrupted", where);
  return step;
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
