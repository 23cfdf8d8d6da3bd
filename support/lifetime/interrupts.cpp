#include "support/lifetime/interrupts.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "support/lifetime/under_way.h"

namespace fdi {
namespace {

constexpr int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP};

// Set before anything is killed: a case whose CLI the interrupt has just
// killed may finish, and main must not then exit normally before the
// interrupt has taken the gate.
std::atomic<bool> begun{false};

[[noreturn]] void handle_one(sigset_t handled) {
  int signal_number = 0;
  while (::sigwait(&handled, &signal_number) != 0) {
  }
  begun = true;
  // With the signals still blocked: a second one cannot cut this short, and
  // nothing the CLI started outlives the suite.
  kill_everything_under_way();

  // From here on another of these signals ends the process at once.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (const int s : kInterrupts) {
    if (::sigismember(&handled, s)) ::sigaction(s, &default_action, nullptr);
  }
  ::pthread_sigmask(SIG_UNBLOCK, &handled, nullptr);

  remove_homes_once_nothing_runs();
  ::raise(signal_number);
  ::_exit(128 + signal_number);  // not reached: the default action ends us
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
  // The process ends by the signal; nothing here is to be done meanwhile.
  if (begun) {
    for (;;) ::pause();
  }
  // An interrupt holds the gate until the process dies.
  const auto step = begin_fixture_step();
}

}  // namespace fdi
