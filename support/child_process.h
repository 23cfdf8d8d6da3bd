#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/unique_fd.h"

namespace fdi {

// What to start: the program's path (not searched in PATH), argv, the complete
// environment as NAME=VALUE entries, the working directory, and the three
// descriptors that become the child's standard input, output and error.
struct SpawnRequest {
  std::string program;
  std::vector<std::string> argv;
  std::vector<std::string> environment;
  std::optional<std::string> working_directory;
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
};

// Sole owner of one started child in a process group of its own. Destruction
// of an unreaped child kills the group and reaps the child, so no path leaves a
// zombie or a running child behind; release() gives that up on purpose.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(pid_t pid, UniqueFd pidfd) noexcept : pid_(pid), pidfd_(std::move(pidfd)) {}
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { kill_and_reap(); }

  // Waits until the child ends or the deadline passes (no deadline: no limit).
  // Returns the wait status, or none when the deadline passed first. Throws
  // CliError when waiting fails.
  std::optional<int> wait_until(std::optional<std::chrono::steady_clock::time_point> deadline);

  // SIGKILL to the child and its process group; failures are ignored.
  void kill() noexcept;

  // Waits without limit; returns the wait status. Throws CliError.
  int wait();

  // Forgets the child without killing or reaping it.
  void release() noexcept;

 private:
  void kill_and_reap() noexcept;
  pid_t pid_ = -1;
  UniqueFd pidfd_;
};

// Starts the child: its own process group, an empty signal mask, default
// signal dispositions, no descriptors but the three standard ones. Throws
// CliError when it cannot be started.
ChildProcess spawn_child(const SpawnRequest& request);

}  // namespace fdi
