#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "support/os/unique_fd.h"
#include "support/run/child_process.h"
#include "support/run/cli_invocation.h"

namespace fdi {

// Sole owner of one run of the CLI through its launcher
// (support/launcher/launch_protocol.h): the launcher, a child of this process
// in a group of its own, which started the CLI in a PID namespace of the
// run's own or else adopts whatever the CLI leaves; the run's control
// channel; and the channel the launcher reports on. The
// run ends (end(), or destruction) with everything below the launcher killed
// and reaped, then the launcher reaped; however this process dies, the
// launcher hears of it and does the same. The kernel tells the launcher of
// the death of the thread that started it: a run is started and ended on one
// thread. Move-only.
class LaunchedCli {
 public:
  LaunchedCli() = default;
  LaunchedCli(ChildProcess launcher, UniqueFd control, UniqueFd reports, pid_t cli) noexcept
      : launcher_(std::move(launcher)), control_(std::move(control)), reports_(std::move(reports)), cli_(cli) {}
  LaunchedCli(LaunchedCli&&) noexcept = default;
  LaunchedCli& operator=(LaunchedCli&& other) noexcept;
  LaunchedCli(const LaunchedCli&) = delete;
  LaunchedCli& operator=(const LaunchedCli&) = delete;
  ~LaunchedCli() { end_quietly(); }

  // The CLI's process id, as this process names it.
  pid_t cli() const noexcept { return cli_; }

  // How the run keeps the CLI's processes, in words: "a PID namespace of its
  // own", or why not.
  std::string isolation() const;

  // Whether the CLI runs in a PID namespace of the run's own, out of reach
  // of the processes that keep the run.
  bool in_namespace() const noexcept;

  // Readable when a report comes, or when the launcher has gone: then call
  // read_reports().
  int reports_fd() const noexcept { return reports_.get(); }

  // Takes the reports that have come, without waiting. Returns the CLI's wait
  // status once it has exited (it stays a zombie, keeping its id, until the
  // run ends). Throws CliError when the launcher is gone without having said
  // so, which only a kill from outside does. After end(), gives the status of
  // a CLI the end had to kill too, or none for one that never died.
  std::optional<int> read_reports();

  // Ends the run: everything below the launcher is killed and reaped, then
  // the launcher is. Waits for that, which takes as long as SIGKILL takes (a
  // process stuck in the kernel holds it for 10 s at most). Throws CliError
  // when the launcher cannot be reaped.
  void end();

 private:
  friend LaunchedCli launch_cli(const SpawnRequest& request, RunKeeping keeping);
  void end_quietly() noexcept;
  ChildProcess launcher_;
  UniqueFd control_;
  UniqueFd reports_;
  pid_t cli_ = -1;
  UniqueFd cli_pidfd_;
  std::optional<int> status_;
  std::optional<int> unconfirmed_;  // an exit record the CLI's pidfd has not yet confirmed
  bool ended_ = false;
  int isolation_ = 0;  // as the launcher's isolated record gives it
};

// Starts the CLI of the request through a launcher: the same program, argv,
// environment, working directory and standard streams, its processes kept as
// asked (CliInvocation::keeping). Returns once the CLI has started; throws
// CliError, with the start's own errno, when it could not be (the launcher
// has then ended).
LaunchedCli launch_cli(const SpawnRequest& request, RunKeeping keeping = RunKeeping::pid_namespace_where_allowed);

}  // namespace fdi
