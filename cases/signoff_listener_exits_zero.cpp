// A listener that starts with a signoff drop waiting tears itself down: exit
// 0, "signoff dropped" on stderr, and a file-drop event of kind signoff in the
// psyche's spool.
#include <chrono>
#include <string>

#include "cases/case_source.h"
#include "support/text/case_failure.h"
#include "support/run/cli_invocation.h"
#include "support/run/output_text.h"
#include "support/run/run_cli_or_fail.h"
#include "support/home/file_system.h"
#include "support/home/naming.h"
#include "support/home/sandbox_home.h"
#include "support/spool/spool_bodies.h"
#include "support/text/quoted.h"
#include "support/text/text_search.h"

// The case's own steps in a namespace named after it: the cases are compiled
// together, and each has its run() and its constants.
namespace fdi::cases::signoff_listener_exits_zero_steps {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kDropBody = "phase 30 e2e signoff body";
constexpr std::string_view kConfirmation = "signoff dropped";
constexpr std::string_view kEventMarkers[] = {R"(type="file_drop")", R"(kind="signoff")"};

void run() {
  const SandboxHome home = make_sandbox_home();
  const std::string agent = unique_agent_id("sgnf");
  const auto work = work_dir(home.path());
  create_directory_tree(work);
  const auto drop = plant_drop(work, agent, DropKind::signoff, kDropBody);

  CliInvocation cli = cli_command(home.path());
  cli.working_directory = work;
  cli.arguments = {"poll", agent, "listen", "--setup", "--timeout", "800"};
  cli.time_limit = 15s;
  const CliOutcome outcome = run_cli_or_fail(cli, "listener failed to spawn");
  const std::string err = stderr_text(outcome);

  check_exit_code_zero(outcome.exit_code, [&] {
    return "signoff teardown MUST exit 0 (D10 + D12 + SC5); got code=" + exit_code_text(outcome.exit_code) +
           " stderr=" + err;
  });
  if (!contains(err, kConfirmation)) fail("expected 'signoff dropped' confirmation on stderr; got: " + err);

  const std::string psyche = psyche_name(agent);
  const SpoolBodies bodies = spool_bodies(vok_home(home.path()), psyche, kEventMarkers);
  if (bodies.found) return;
  fail("expected file_drop kind=signoff EVENT in " + psyche + "'s spool; bodies=" + quoted_bodies(bodies));
}

}  // namespace
}  // namespace fdi::cases::signoff_listener_exits_zero_steps

namespace fdi::cases {

const CaseSource signoff_listener_exits_zero{signoff_listener_exits_zero_steps::run, __FILE__, __LINE__};

}  // namespace fdi::cases
