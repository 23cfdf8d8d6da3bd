// A listener that starts with a commune drop waiting turns it into a
// file-drop event in the psyche's spool and exits 0 (the pulse that wakes the
// agent).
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

// The case's own steps in a namespace named after it: the cases are compiled
// together, and each has its run() and its constants.
namespace fdi::cases::scan_emits_file_drop_event_steps {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kDropBody = "phase 30 scan-emit test body";
constexpr std::string_view kEventMarkers[] = {R"(type="file_drop")", R"(kind="commune")"};

void run() {
  const SandboxHome home = make_sandbox_home();
  const std::string agent = unique_agent_id("scan1");
  const auto work = work_dir(home.path());
  create_directory_tree(work);
  const auto drop = plant_drop(work, agent, DropKind::commune, kDropBody);

  CliInvocation cli = cli_command(home.path());
  cli.working_directory = work;
  cli.arguments = {"poll", agent, "listen", "--setup", "--timeout", "800", "--pulse-interval", "3"};
  cli.time_limit = 15s;
  const CliOutcome outcome = run_cli_or_fail(cli, "listener failed to spawn");
  const std::string err = stderr_text(outcome);

  check_exit_code_zero(outcome.exit_code, [&] {
    return "listener should exit 0 (PULSE_TRIGGER or signoff); got code=" + exit_code_text(outcome.exit_code) +
           " stderr=" + err;
  });

  const std::string psyche = psyche_name(agent);
  const SpoolBodies bodies = spool_bodies(vok_home(home.path()), psyche, kEventMarkers);
  if (bodies.found) return;
  fail("expected a file_drop kind=commune EVENT in " + psyche + "'s spool; got " + std::to_string(bodies.count) +
       " bodies: " + quoted_bodies(bodies));
}

}  // namespace
}  // namespace fdi::cases::scan_emits_file_drop_event_steps

namespace fdi::cases {

const CaseSource scan_emits_file_drop_event{scan_emits_file_drop_event_steps::run, __FILE__, __LINE__};

}  // namespace fdi::cases
