#pragma once

#include <chrono>
#include <optional>

#include "support/run/cli_invocation.h"
#include "support/run/cli_outcome.h"

namespace fdi {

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
// the group and lost their parent are adopted by the suite: reaped within
// moments of their exit while any run is in flight, and killed and reaped
// when the last run in flight ends. Without a limit the run waits
// for end-of-file however long it takes. Throws CliError when the child cannot
// be started or waited for; nothing is left running then either.
CliOutcome run_cli(const CliInvocation& invocation);

}  // namespace fdi
