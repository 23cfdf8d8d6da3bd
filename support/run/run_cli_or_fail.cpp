/*
 * Couples one run with the reporter hook: a finished run hands it the outcome, a CliError hands it
 * the error and then ends the case.
 */
#include "support/run/run_cli_or_fail.h"

#include <string>

#include "support/lifetime/report_hooks.h"
#include "support/run/cli_error.h"
#include "support/run/run_cli.h"
#include "support/text/case_failure.h"

namespace fdi {

CliOutcome run_cli_or_fail(const CliInvocation& invocation, std::string_view failure_text,
                           std::source_location where) {
  const RunReporter report = run_reporter();
  try {
    CliOutcome outcome = run_cli(invocation);
    if (report != nullptr) report(invocation, &outcome, nullptr);
    return outcome;
  } catch (const CliError& error) {
    // Told before fail, which does not come back here.
    if (report != nullptr) report(invocation, nullptr, &error);
    fail(std::string(failure_text) + ": " + diagnostic_text(error), where);
  }
}

}  // namespace fdi
