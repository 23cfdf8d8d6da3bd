// Runs one command through run_cli, as the suite runs the CLI, and prints how
// it went, one key=value line each: exit_code (Some(N) or None), most_zombies
// (the most zombie children this process had at any count during the run),
// stdout and stderr (quoted). For tests that run it as another user, under
// limits of that user's own, or that kill it as the suite may be killed.
// Usage: run_cli_probe [--subreaper] PROGRAM [ARGUMENT...]; --subreaper keeps
// the run by the launcher alone, never in a PID namespace.
#include <cstdio>
#include <string>

#include "support/run/cli_error.h"
#include "support/run/cli_invocation.h"
#include "support/run/output_text.h"
#include "support/run/run_cli.h"
#include "support/text/quoted.h"
#include "tests/process_table.h"

int main(int argc, char** argv) {
  fdi::CliInvocation invocation;
  if (argc > 1 && std::string(argv[1]) == "--subreaper") {
    invocation.keeping = fdi::RunKeeping::subreaper;
    --argc;
    ++argv;
  }
  if (argc < 2) return 2;
  invocation.program = argv[1];
  invocation.arguments.assign(argv + 2, argv + argc);
  invocation.time_limit = std::chrono::seconds(60);
  try {
    fdi::test_support::ZombieWatch zombies;
    const fdi::CliOutcome outcome = fdi::run_cli(invocation);
    const std::string report = "exit_code=" + fdi::exit_code_text(outcome.exit_code) +
                               "\nmost_zombies=" + std::to_string(zombies.most()) +
                               "\nstdout=" + fdi::quoted_text(fdi::stdout_text(outcome)) +
                               "\nstderr=" + fdi::quoted_text(fdi::stderr_text(outcome)) +
                               "\nisolation=" + outcome.isolation + "\n";
    std::fputs(report.c_str(), stdout);
    return 0;
  } catch (const fdi::CliError& error) {
    std::fprintf(stderr, "%s\n", fdi::diagnostic_text(error).c_str());
    return 1;
  }
}
