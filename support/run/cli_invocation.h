#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "support/byte_buffer.h"
#include "support/cli_error.h"
#include "support/output_pipe.h"

namespace fdi {

// One prepared run of a program.
struct CliInvocation {
  std::filesystem::path program;
  std::vector<std::string> arguments;
  // Set on the child only, on top of the inherited environment; nothing is removed.
  std::map<std::string, std::string> environment;
  std::optional<std::filesystem::path> working_directory;
  std::optional<std::chrono::nanoseconds> time_limit;
};

// How a run ended.
enum class RunEnd {
  ended,                 // the child exited and its output reached end-of-file
  stopped_while_running,  // the limit passed while the child was still running
  stopped_after_exit,     // the child had exited, but something else still held its output
};

struct CliOutcome {
  std::optional<std::int32_t> exit_code;  // none when a signal ended the child
  std::optional<int> terminating_signal;   // the signal that ended it, if one did
  // The first kKeptBytesPerStream bytes of each stream, and the count of those
  // read after them and not kept.
  ByteBuffer stdout_bytes;
  ByteBuffer stderr_bytes;
  std::uint64_t stdout_not_kept = 0;
  std::uint64_t stderr_not_kept = 0;
  RunEnd end = RunEnd::ended;
  // From the child's start, the moment its limit counts from, to the end of
  // the run: for a stopped run, the limit plus how late the stop came.
  std::chrono::nanoseconds duration{};
};

// A stream's bytes decoded as UTF-8 (each ill-formed subpart one U+FFFD), then,
// when bytes were not kept, "[… N more bytes not kept]".
std::string stdout_text(const CliOutcome& outcome);
std::string stderr_text(const CliOutcome& outcome);

// A run of the CLI under test inside a sandbox home: HOME and USERPROFILE = home,
// VOK_HOME = home/.vok, VOK_TRAMPOLINE_GUARD = "1". Arguments, working directory
// and time limit are left for the case to set.
CliInvocation cli_command(const std::filesystem::path& home);

// The same with another program, for tests of the runner itself.
CliInvocation cli_command(const std::filesystem::path& home, const std::filesystem::path& program);

// The wait limit in whole milliseconds (fractions dropped); none for no limit,
// which a count at or above 4294967295 ms also means.
std::optional<std::chrono::milliseconds> wait_limit(std::optional<std::chrono::nanoseconds> time_limit);

// Runs the program with its three standard streams on pipes, on the calling
// thread: standard input is closed at once (the child reads end-of-file), and
// both output streams are read as they come. The run ends when the child has
// exited and both streams reached end-of-file, or when the time limit passes,
// whichever is first, even if something the child left behind still holds
// its output. At the end the child's process group is killed, the child
// reaped, and what was still waiting in the pipes is read. Processes that left
// the group and lost their parent are adopted by the suite; they are killed
// and reaped when the last run in flight ends. Without a limit the run waits
// for end-of-file however long it takes. Throws CliError when the child cannot
// be started or waited for; nothing is left running then either.
CliOutcome run_cli(const CliInvocation& invocation);

// Told of every run a case makes through run_cli_or_fail: the invocation and
// either its outcome or the error that kept it from being started or waited for.
using RunReporter = void (*)(const CliInvocation& invocation, const CliOutcome* outcome, const CliError* error);

// Sets the reporter (none by default). Call before any case runs.
void report_runs_to(RunReporter reporter) noexcept;

// run_cli for a case: a start or wait error ends the case with
// "<failure_text>: <diagnostic rendering>".
CliOutcome run_cli_or_fail(const CliInvocation& invocation, std::string_view failure_text,
                           std::source_location where = std::source_location::current());

}  // namespace fdi
