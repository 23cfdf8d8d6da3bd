#include "support/os/pidfd.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

// Older C libraries lack wrappers for these; the numbers are the same on every
// architecture that has them.
#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif
#ifndef SYS_pidfd_send_signal
#define SYS_pidfd_send_signal 424
#endif

namespace fdi {

UniqueFd open_pidfd(pid_t pid) noexcept { return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); }

bool kill_by_pidfd(int pidfd) noexcept { return signal_by_pidfd(pidfd, SIGKILL); }

bool signal_by_pidfd(int pidfd, int signal) noexcept {
  return ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) == 0;
}

}  // namespace fdi
