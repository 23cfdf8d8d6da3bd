/*
 * Prepares runs whose environment points at a given home; the one-argument form delegates to the
 * other, so both set the same variables.
 */
#include "support/run/cli_invocation.h"

#include "support/home/cli_under_test.h"
#include "support/home/naming.h"

namespace fdi {

CliInvocation cli_command(const std::filesystem::path& home) {
  return cli_command(home, std::filesystem::path(cli_under_test_path()));
}

CliInvocation cli_command(const std::filesystem::path& home, const std::filesystem::path& program) {
  CliInvocation invocation;
  invocation.program = program;
  // Replaces the struct's default: without PID namespaces the run asks for the subreaper outright
  // instead of trying a namespace first.
  invocation.keeping = runs_in_pid_namespaces() ? RunKeeping::pid_namespace_where_allowed : RunKeeping::subreaper;
  invocation.environment["HOME"] = home.native();
  invocation.environment["USERPROFILE"] = home.native();
  invocation.environment["VOK_HOME"] = vok_home(home).native();
  invocation.environment["VOK_TRAMPOLINE_GUARD"] = "1";
  return invocation;
}

}  // namespace fdi
