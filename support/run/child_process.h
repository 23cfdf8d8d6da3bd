#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "support/os/unique_fd.h"

namespace fdi {

// What to start: the program's path (not searched in PATH), argv, the complete
// environment as NAME=VALUE entries, the working directory, the three
// descriptors that become the child's standard input, output and error, and
// those that become its descriptors 3, 4 and on, in order.
struct SpawnRequest {
  std::string program;
  std::vector<std::string> argv;
  std::vector<std::string> environment;
  std::optional<std::string> working_directory;
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  std::vector<int> more_fds;
};

// Sole owner of one started child in a process group of its own, the group
// named by the child's id. The child stays unreaped until reap(): as long as
// it is at least a zombie its id cannot be reused, so killing its group never
// reaches a stranger. Destruction of an unreaped child kills the group and
// reaps the child, so no path leaves a zombie or a running child behind.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(pid_t pid, UniqueFd pidfd) noexcept : pid_(pid), pidfd_(std::move(pidfd)) {}
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { kill_and_reap(); }

  // Readable once the child has exited.
  int pidfd() const noexcept { return pidfd_.get(); }

  // True once the child has exited; it is left unreaped. Throws CliError when
  // the child cannot be waited for.
  bool has_exited();

  // SIGKILL to the child's process group and to the child; failures are
  // ignored.
  void kill_group() noexcept;

  // Waits for the child to end and reaps it; returns the wait status. Throws
  // CliError.
  int reap();

 private:
  void kill_and_reap() noexcept;
  void forget() noexcept;  // once reaped, or once there is nothing to reap
  pid_t pid_ = -1;
  UniqueFd pidfd_;
};

// Starts the child: its own process group, an empty signal mask, default
// signal dispositions, no descriptors but those of the request. The first call
// takes SIGCHLD's default action back if this process was started with it
// ignored (a parent's choice that exec keeps): the kernel would otherwise reap
// each child before its owner could, and free its id while its group is still
// to be killed. Throws CliError when it cannot be started.
ChildProcess spawn_child(const SpawnRequest& request);

}  // namespace fdi
