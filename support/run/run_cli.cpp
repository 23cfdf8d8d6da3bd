#include "support/run/run_cli.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>

#include "support/run/cli_error.h"
#include "support/run/launched_cli.h"
#include "support/run/output_pipe.h"
#include "support/run/spawn_request.h"

namespace fdi {
namespace {

constexpr std::int64_t kNoLimitMs = 4'294'967'295;
constexpr int kPipeSize = 1 << 20;

std::optional<std::int32_t> exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return std::nullopt;
}

using Clock = std::chrono::steady_clock;

// For a pipe end fresh from make_pipe, whose only status flag is its access
// mode, which F_SETFL leaves alone.
void set_nonblocking(const UniqueFd& fd) {
  if (::fcntl(fd.get(), F_SETFL, O_NONBLOCK) != 0) throw os_error(errno);
}

timespec time_left(Clock::time_point deadline, Clock::time_point now) {
  const auto ns = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now).count());
  return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

OutputPipe output_pipe(UniqueFd fd) {
  OutputPipe pipe;
  pipe.fd = std::move(fd);
  return pipe;
}

// Reads both pipes as they fill and takes the launcher's reports, until the
// CLI has exited and both pipes are at end-of-file, or the deadline passes.
// The deadline is checked before every wait: a CLI that never stops writing
// keeps the pipes ready for ever.
RunEnd read_until_end(LaunchedCli& cli, OutputPipe (&pipes)[2], std::optional<Clock::time_point> deadline,
                      std::optional<int>& status) {
  for (;;) {
    if (status && !pipes[0].fd && !pipes[1].fd) return RunEnd::ended;
    const auto now = Clock::now();
    if (deadline && now >= *deadline) return status ? RunEnd::stopped_after_exit : RunEnd::stopped_while_running;
    timespec left{};
    if (deadline) left = time_left(*deadline, now);
    pollfd watched[3];
    OutputPipe* readers[2];
    nfds_t count = 0;
    for (OutputPipe& pipe : pipes) {
      if (!pipe.fd) continue;
      readers[count] = &pipe;
      watched[count++] = pollfd{pipe.fd.get(), POLLIN, 0};
    }
    const nfds_t pipe_count = count;
    if (!status) watched[count++] = pollfd{cli.reports_fd(), POLLIN, 0};

    if (::ppoll(watched, count, deadline ? &left : nullptr, nullptr) < 0) {
      if (errno == EINTR) continue;
      throw os_error(errno);
    }
    for (nfds_t i = 0; i < pipe_count; ++i) {
      if (watched[i].revents != 0) read_ready(*readers[i]);
    }
    if (!status && watched[pipe_count].revents != 0) status = cli.read_reports();
  }
}

}  // namespace

std::optional<std::chrono::milliseconds> wait_limit(std::optional<std::chrono::nanoseconds> time_limit) {
  if (!time_limit) return std::nullopt;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*time_limit).count();
  if (ms >= kNoLimitMs) return std::nullopt;
  return std::chrono::milliseconds(ms < 0 ? 0 : ms);
}

CliOutcome run_cli(const CliInvocation& invocation) {
  SpawnRequest request = spawn_request(invocation);
  // The pipes are declared before the run: on every way out the run ends
  // first, everything it started killed, and only then do the pipes close.
  Pipe input;
  Pipe output;
  Pipe error;
  try {
    input = make_pipe();
    output = make_pipe();
    error = make_pipe();
  } catch (const std::system_error& failure) {
    throw os_error(failure.code().value());
  }
  // Larger pipes let a chatty child write more between two reads; a refusal
  // (the per-user pipe quota) only costs speed.
  ::fcntl(output.read_end.get(), F_SETPIPE_SZ, kPipeSize);
  ::fcntl(error.read_end.get(), F_SETPIPE_SZ, kPipeSize);
  // Only our ends: the child's ends are open file descriptions of their own
  // and stay blocking.
  set_nonblocking(output.read_end);
  set_nonblocking(error.read_end);
  request.stdin_fd = input.read_end.get();
  request.stdout_fd = output.write_end.get();
  request.stderr_fd = error.write_end.get();
  OutputPipe pipes[2] = {output_pipe(std::move(output.read_end)), output_pipe(std::move(error.read_end))};

  LaunchedCli cli = launch_cli(request, invocation.keeping);
  const Clock::time_point started = Clock::now();
  // Our copies of the child's ends must go, or the pipes never reach end-of-file.
  input.read_end.reset();
  output.write_end.reset();
  error.write_end.reset();
  input.write_end.reset();

  std::optional<Clock::time_point> deadline;
  if (const auto limit = wait_limit(invocation.time_limit)) deadline = started + *limit;

  CliOutcome outcome;
  std::optional<int> status;
  outcome.end = read_until_end(cli, pipes, deadline, status);
  // Whatever is left of the run ends with it: the CLI's group, what left it,
  // and the CLI itself if it still runs.
  cli.end();
  status = cli.read_reports();
  if (status) {
    outcome.exit_code = exit_code_of(*status);
    if (WIFSIGNALED(*status)) outcome.terminating_signal = WTERMSIG(*status);
  }
  if (outcome.end != RunEnd::ended) {
    for (OutputPipe& pipe : pipes) read_waiting(pipe);
  }
  outcome.duration = Clock::now() - started;
  outcome.isolation = cli.isolation();
  outcome.stdout_bytes = std::move(pipes[0].kept);
  outcome.stderr_bytes = std::move(pipes[1].kept);
  outcome.stdout_not_kept = pipes[0].not_kept;
  outcome.stderr_not_kept = pipes[1].not_kept;
  return outcome;
}

}  // namespace fdi
