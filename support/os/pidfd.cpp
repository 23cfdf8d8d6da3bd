/*
 * Opens, signals and waits for processes through pidfds, using raw system calls so that no C
 * library wrapper is needed. The descriptor from open_pidfd is what the other functions take; they
 * borrow it and leave closing to its owner. Failure shows as an empty descriptor, false or 0.
 */
#include "support/os/pidfd.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string_view>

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

bool exits_by(int pidfd, std::chrono::steady_clock::time_point deadline) noexcept {
  for (;;) {
    // Rounded up, so 0.4 ms left polls for 1 ms instead of spinning on zero timeouts. A passed
    // deadline clamps to 0 and still gets one check; a wait beyond 60 s is polled in slices.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    pollfd exited{pidfd, POLLIN, 0};
    const int ready = ::poll(&exited, 1, static_cast<int>(std::clamp<long long>(left, 0, 60'000)));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
    if (ready == 0 && left <= 0) return false;
  }
}

pid_t pid_of_pidfd(int pidfd) noexcept {
  // The prefix is 18 characters long, so the digits start at path + 18, over its terminator.
  char path[48] = "/proc/self/fdinfo/";
  *std::to_chars(path + 18, path + sizeof path - 1, pidfd).ptr = '\0';
  const UniqueFd info(::open(path, O_RDONLY | O_CLOEXEC));
  if (!info) return 0;
  char text[512];
  ssize_t got;
  while ((got = ::read(info.get(), text, sizeof text - 1)) < 0 && errno == EINTR) {
  }
  if (got <= 0) return 0;
  const std::string_view lines(text, static_cast<std::size_t>(got));
  // The newline ties the match to a line's start.
  const auto at = lines.find("\nPid:");
  if (at == std::string_view::npos) return 0;
  std::size_t i = at + 5;
  while (i < lines.size() && (lines[i] == ' ' || lines[i] == '\t')) ++i;
  // A value of -1 stops at the minus sign and yields 0.
  pid_t pid = 0;
  for (; i < lines.size() && lines[i] >= '0' && lines[i] <= '9'; ++i) pid = pid * 10 + (lines[i] - '0');
  return pid;
}

}  // namespace fdi
