#pragma once

#include <source_location>
#include <string_view>

#include "support/run/cli_invocation.h"
#include "support/run/cli_outcome.h"

namespace fdi {

// run_cli for a case: a start or wait error ends the case with
// "<failure_text>: <diagnostic rendering>". Every run, and every such error,
// is told to the reporter set by report_runs_to (report_hooks.h).
CliOutcome run_cli_or_fail(const CliInvocation& invocation, std::string_view failure_text,
                           std::source_location where = std::source_location::current());

}  // namespace fdi
