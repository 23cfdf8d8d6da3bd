// A signoff drop left by an earlier generation must not tear down a fresh
// `live start`: the drop is drained before the listener runs, its body shown
// to the new generation inside a pending-signoff block. The run gets 3 s; one
// still running then is killed and judged on what it did, whatever its exit.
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
#include "support/text/text_search.h"

// The case's own steps in a namespace named after it: the cases are compiled
// together, and each has its run() and its constants.
namespace fdi::cases::stale_signoff_md_does_not_kill_fresh_live_start_steps {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kSentinel = "gen42-stale-signoff-body-marker-XYZ";
constexpr std::string_view kClosingMarker = "</zib_pending_signoff>";
constexpr std::string_view kTeardownSign = "signoff dropped";

void run() {
  const SandboxHome home = make_sandbox_home();
  const std::string agent = unique_agent_id("stalesig");
  const auto work = work_dir(home.path());
  create_directory_tree(work);
  const auto drop = plant_drop(work, agent, DropKind::signoff, kSentinel);

  CliInvocation cli = cli_command(home.path());
  cli.working_directory = work;
  cli.arguments = {"live", "start", agent, "--period", "60"};
  cli.time_limit = 3s;
  const CliOutcome outcome = run_cli_or_fail(cli, "live start failed to spawn");
  const std::string out = stdout_text(outcome);
  const std::string err = stderr_text(outcome);

  if (path_exists(drop)) {
    fail("stale .claude/" + agent + "-signoff.md still on disk post-startup; stdout=" + out + " stderr=" + err);
  }
  const std::string opening_marker = "<zib_pending_signoff id=\"" + agent + "\"";
  if (!contains(out, opening_marker)) {
    fail("stdout missing `" + opening_marker +
         "`; without this marker gen43 has no awareness of gen42's pending signoff. stdout=" + out + " stderr=" + err);
  }
  if (!contains(out, kSentinel)) {
    fail("stdout missing sentinel body `" + std::string(kSentinel) +
         "`; surface-the-body contract broken. stdout=" + out + " stderr=" + err);
  }
  if (!contains(out, kClosingMarker)) fail("stdout missing closing `</zib_pending_signoff>` marker; stdout=" + out);
  if (contains(err, kTeardownSign)) {
    fail("listener exited via scan_drop_files signoff teardown \u2014 fix did NOT drain the stale file before "
         "poll::run. stderr=" + err);
  }
}

}  // namespace
}  // namespace fdi::cases::stale_signoff_md_does_not_kill_fresh_live_start_steps

namespace fdi::cases {

const CaseSource stale_signoff_md_does_not_kill_fresh_live_start{stale_signoff_md_does_not_kill_fresh_live_start_steps::run, __FILE__, __LINE__};

}  // namespace fdi::cases
