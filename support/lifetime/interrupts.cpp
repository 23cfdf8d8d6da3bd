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

  // From here on a second SIGINT or SIGTERM ends the process at once: the
  // user insists. A SIGHUP does not: after an interrupt it means the terminal
  // went away (ctest leading a terminal's session dies of the Ctrl-C, and the
  // kernel then hangs up its foreground group), and nobody is left to insist.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  struct sigaction ignore_action {};
  ignore_action.sa_handler = SIG_IGN;
  for (const int s : kInterrupts) {
    if (::sigismember(&handled, s)) ::sigaction(s, s == SIGHUP ? &ignore_action : &default_action, nullptr);
  }
  ::pthread_sigmask(SIG_UNBLOCK, &handled, nullptr);

  remove_homes_once_nothing_runs();
  // The first signal may have been the hang-up itself.
  ::sigaction(signal_number, &default_action, nullptr);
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
