// A commune drop left for an agent is surfaced by `live psyche-download` under
// its time-stamped header, consumed, and recorded in the psyche context file.
#include <chrono>
#include <string>

#include "cases/case_source.h"
#include "support/text/case_failure.h"
#include "support/run/cli_invocation.h"
#include "support/run/output_text.h"
#include "support/run/run_cli_or_fail.h"
#include "support/home/file_system.h"
#include "support/home/naming.h"
#include "support/text/quoted.h"
#include "support/home/sandbox_home.h"
#include "support/text/text_search.h"

// The case's own steps in a namespace named after it: the cases are compiled
// together, and each has its run() and its constants.
namespace fdi::cases::psyche_download_appends_pending_commune_steps {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kDropBody = "delta content for SC6";
// Ends where the time begins, so no exact time has to be known to find it.
constexpr std::string_view kCommuneHeader = "## Pending Commune (written ";

// Follows one drop through one CLI run: planted for the agent, then looked for on stdout, gone
// from its path, and present in the context file.
void run() {
  const SandboxHome home = make_sandbox_home();
  const std::string agent = unique_agent_id("psdl");
  const auto work = work_dir(home.path());
  create_directory_tree(work);
  // The path is kept so that the same file can be looked for after the run.
  const auto drop = plant_drop(work, agent, DropKind::commune, kDropBody);

  CliInvocation cli = cli_command(home.path());
  cli.working_directory = work;
  cli.arguments = {"live", "psyche-download", agent};
  cli.time_limit = 10s;
  const CliOutcome outcome = run_cli_or_fail(cli, "psyche-download failed to spawn");
  const std::string out = stdout_text(outcome);
  // Taken only for the failure message; what the CLI writes to stderr does not decide the case.
  const std::string err = stderr_text(outcome);

  check_exit_code_zero(outcome.exit_code, [&] {
    return "psyche-download MUST exit 0 (Pending append makes payload Some); got code=" +
           exit_code_text(outcome.exit_code) + " stdout=" + out + " stderr=" + err;
  });
  if (!contains(out, kCommuneHeader)) fail("expected mtime-shaped Pending Commune header on stdout; got: " + out);
  if (!contains(out, kDropBody)) fail("expected commune body on stdout; got: " + out);
  // Stdout is checked first, so a drop that vanished without being shown fails on the output, not
  // here.
  if (path_exists(drop)) fail("drop file must be deleted post-consume; still at " + path_text(drop));

  const auto context_file = psyche_context_path(home.path(), agent);
  // The directory listing is made only on this failing path, to show what the run did leave there.
  if (!path_exists(context_file)) {
    const auto vok = vok_home(home.path());
    fail("on-disk context file must be created at " + path_text(context_file) + "; VOK_HOME contents under " +
         path_text(vok) + " = " + quoted_listing(list_directory(vok)));
  }
  const std::string context = read_utf8_file(context_file);
  if (!contains(context, kCommuneHeader)) fail("on-disk context missing header; got: " + quoted_text(context));
  if (!contains(context, kDropBody)) fail("on-disk context missing body; got: " + quoted_text(context));
}

}  // namespace
}  // namespace fdi::cases::psyche_download_appends_pending_commune_steps

namespace fdi::cases {

// run is named through the namespace of this case, since the other cases have a run of their own;
// the extern declaration in case_source.h lets other translation units refer to this const.
const CaseSource psyche_download_appends_pending_commune{psyche_download_appends_pending_commune_steps::run, __FILE__, __LINE__};

}  // namespace fdi::cases
