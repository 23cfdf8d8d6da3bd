#pragma once

#include <sys/types.h>

#include <chrono>

#include "support/os/unique_fd.h"

namespace fdi {

// A descriptor for the process: it names that process and no other, even once
// its id is recycled. Empty when it cannot be opened (errno says why).
UniqueFd open_pidfd(pid_t pid) noexcept;

// The id of the process a pidfd names, as this process names it (its
// /proc/self/fdinfo says), whatever namespace the process is in; 0 when it is
// gone.
pid_t pid_of_pidfd(int pidfd) noexcept;

// SIGKILL through a pidfd; false when it was not sent (the process is gone).
bool kill_by_pidfd(int pidfd) noexcept;

// Any signal through a pidfd; false when it was not sent.
bool signal_by_pidfd(int pidfd, int signal) noexcept;

// Waits until the process behind the pidfd has exited (true), or the deadline
// passes (false).
bool exits_by(int pidfd, std::chrono::steady_clock::time_point deadline) noexcept;

}  // namespace fdi
