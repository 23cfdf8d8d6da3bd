/*
 * Runs the CLI once as a child process and gathers its exit code and both output streams. An
 * invocation is checked and turned into a spawn request, the child is started on three pipes, and
 * two readers take its output while the caller waits for the end or the time limit. Failures to
 * set up, start or wait are reported as CliError, which run_cli_or_fail turns into a failure of
 * the case.
 */
#include "support/cli_invocation.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <system_error>

#include "support/case_failure.h"
#include "support/child_process.h"
#include "support/cli_error.h"
#include "support/cli_under_test.h"
#include "support/naming.h"
#include "support/output_reader.h"

extern char** environ;

namespace fdi {
namespace {

// Limits of this many milliseconds or more, about 49.7 days, count as no limit in wait_limit.
constexpr std::int64_t kNoLimitMs = 4'294'967'295;
constexpr int kPipeSize = 1 << 20;

CliError invalid_input(std::string message) { return CliError{"InvalidInput", std::nullopt, std::move(message)}; }

// A std::string can hold a NUL, but program, arguments and environment reach the system as C
// strings, which would end there and silently lose the rest.
void require_no_nul(const std::string& text) {
  if (text.find('\0') != std::string::npos) throw invalid_input("nul byte found in provided data");
}

// The inherited environment with the overrides put in place of, or beside, it.
std::vector<std::string> child_environment(const std::map<std::string, std::string>& overrides) {
  for (const auto& [name, value] : overrides) {
    require_no_nul(name);
    require_no_nul(value);
    // An '=' in a name would move the split: name "A=B" with value "c" would reach the child as A
    // holding "B=c".
    if (name.empty() || name.find('=') != std::string::npos) {
      throw invalid_input("environment variable name is empty or holds '='");
    }
  }
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    const std::string_view name = text.substr(0, text.find('='));
    // An inherited entry whose name is overridden is left out, so the child does not see both
    // values. An entry without '=' is compared as a whole.
    if (overrides.find(std::string(name)) == overrides.end()) entries.emplace_back(text);
  }
  for (const auto& [name, value] : overrides) entries.push_back(name + "=" + value);
  return entries;
}

SpawnRequest spawn_request(const CliInvocation& invocation) {
  SpawnRequest request;
  request.program = invocation.program.native();
  require_no_nul(request.program);
  // By convention argv[0] is the program itself; the invocation's arguments follow from argv[1].
  request.argv.push_back(request.program);
  for (const auto& argument : invocation.arguments) {
    require_no_nul(argument);
    request.argv.push_back(argument);
  }
  request.environment = child_environment(invocation.environment);
  if (invocation.working_directory) {
    request.working_directory = invocation.working_directory->native();
    require_no_nul(*request.working_directory);
  }
  return request;
}

// None for a child ended by a signal, which keeps it distinct from every real exit code, 0
// included.
std::optional<std::int32_t> exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return std::nullopt;
}

// Rethrows a failed reader start as CliError, the type callers of run_cli handle.
OutputReader start_reader(UniqueFd fd) {
  try {
    return OutputReader(std::move(fd));
  } catch (const std::system_error& error) {
    throw CliError{"Other", std::nullopt, std::string("cannot start an output reader: ") + error.what()};
  }
}

}  // namespace

CliInvocation cli_command(const std::filesystem::path& home) {
  return cli_command(home, std::filesystem::path(cli_under_test_path()));
}

// Points the child's home variables into the given home; variables not set here are still
// inherited when the child is started.
CliInvocation cli_command(const std::filesystem::path& home, const std::filesystem::path& program) {
  CliInvocation invocation;
  invocation.program = program;
  invocation.environment["HOME"] = home.native();
  invocation.environment["USERPROFILE"] = home.native();
  invocation.environment["VOK_HOME"] = vok_home(home).native();
  invocation.environment["VOK_TRAMPOLINE_GUARD"] = "1";
  return invocation;
}

std::optional<std::chrono::milliseconds> wait_limit(std::optional<std::chrono::nanoseconds> time_limit) {
  if (!time_limit) return std::nullopt;
  // The cast cuts toward zero: 3s gives 3000, while 999999ns gives 0, a deadline that has passed
  // at once. Negative limits become 0 as well.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*time_limit).count();
  if (ms >= kNoLimitMs) return std::nullopt;
  return std::chrono::milliseconds(ms < 0 ? 0 : ms);
}

CliOutcome run_cli(const CliInvocation& invocation) {
  SpawnRequest request = spawn_request(invocation);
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
  // The request holds bare descriptor numbers and owns nothing, so these pipe ends must stay open
  // until spawn_child returns.
  request.stdin_fd = input.read_end.get();
  request.stdout_fd = output.write_end.get();
  request.stderr_fd = error.write_end.get();

  // Declared before the child so that, on any early exit, the child is killed
  // and reaped before the readers are joined.
  OutputReader stdout_reader;
  OutputReader stderr_reader;
  ChildProcess child = spawn_child(request);
  // Our copies of the child's ends must go, or the readers never see end-of-file.
  input.read_end.reset();
  output.write_end.reset();
  error.write_end.reset();

  stdout_reader = start_reader(std::move(output.read_end));
  stderr_reader = start_reader(std::move(error.read_end));
  // Nothing is ever written to the child's standard input; closing this end lets a child that
  // reads it meet end-of-file instead of blocking.
  input.write_end.reset();

  const std::optional<std::chrono::milliseconds> limit = wait_limit(invocation.time_limit);
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Counted from after the child and readers have started, on a clock that changes to the system
  // time do not move.
  if (limit) deadline = std::chrono::steady_clock::now() + *limit;

  int status = 0;
  try {
    std::optional<int> ended = child.wait_until(deadline);
    if (!ended) {
      child.kill();
      // The kill only sends the signal; this wait reaps the child and gets its status. A child
      // that exited just before the kill still reports its own exit code, otherwise there is none.
      ended = child.wait();
    }
    status = *ended;
  } catch (const CliError&) {
    // Waiting failed: the child is left as it is and the readers finish by
    // themselves; they own their pipes and buffers.
    child.release();
    stdout_reader.detach();
    stderr_reader.detach();
    throw;
  }

  CliOutcome outcome;
  outcome.exit_code = exit_code_of(status);
  outcome.stdout_bytes = stdout_reader.take();
  outcome.stderr_bytes = stderr_reader.take();
  return outcome;
}

CliOutcome run_cli_or_fail(const CliInvocation& invocation, std::string_view failure_text,
                           std::source_location where) {
  // Only CliError becomes a case failure, with the caller's text in front, as in "listener failed
  // to spawn: ..."; other exceptions pass through unchanged.
  try {
    return run_cli(invocation);
  } catch (const CliError& error) {
    fail(std::string(failure_text) + ": " + diagnostic_text(error), where);
  }
}

}  // namespace fdi
