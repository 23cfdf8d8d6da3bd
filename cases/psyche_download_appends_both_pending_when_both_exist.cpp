// With both a commune and a signoff drop pending, `live psyche-download`
// surfaces both, commune first, on stdout and in the psyche context file, and
// consumes both drops.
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
namespace fdi::cases::psyche_download_appends_both_pending_when_both_exist_steps {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kCommuneBody = "commune body one";
constexpr std::string_view kSignoffBody = "signoff body two";
// Both headers stop just before the time, which differs from run to run, so the search matches
// whenever the drop was written.
constexpr std::string_view kCommuneHeader = "## Pending Commune (written ";
constexpr std::string_view kSignoffHeader = "## Pending Signoff (written ";

// Plants both drops, runs the CLI once, then checks its exit code, its stdout, the drops and the
// context file, in that order. A failed check ends the case at once, so later checks may rely on
// earlier ones.
void run() {
  const SandboxHome home = make_sandbox_home();
  const std::string agent = unique_agent_id("psdl2");
  const auto work = work_dir(home.path());
  create_directory_tree(work);
  const auto commune_drop = plant_drop(work, agent, DropKind::commune, kCommuneBody);
  const auto signoff_drop = plant_drop(work, agent, DropKind::signoff, kSignoffBody);

  CliInvocation cli = cli_command(home.path());
  cli.working_directory = work;
  cli.arguments = {"live", "psyche-download", agent};
  cli.time_limit = 10s;
  const CliOutcome outcome = run_cli_or_fail(cli, "psyche-download failed to spawn");
  const std::string out = stdout_text(outcome);

  // The message is a lambda, so its text is joined only if the check calls for it.
  check_exit_code_zero(outcome.exit_code, [&] { return "psyche-download exit 0; stdout=" + out; });
  const auto commune_at = out.find(kCommuneHeader);
  if (commune_at == std::string::npos) fail("missing Pending Commune mtime header");
  const auto signoff_at = out.find(kSignoffHeader);
  if (signoff_at == std::string::npos) fail("missing Pending Signoff mtime header");
  // Both offsets are known to be real here. Without the npos checks above, a missing signoff
  // header would pass this test, as npos is the largest value of its type.
  if (!(commune_at < signoff_at)) {
    fail("commune must precede signoff in append order (D11); commune@" + std::to_string(commune_at) + " signoff@" +
         std::to_string(signoff_at) + " stdout=" + out);
  }
  // The bodies are looked for anywhere in stdout; only the order of the headers is checked.
  if (!contains(out, kCommuneBody)) fail(R"(assertion failed: stdout.contains("commune body one"))");
  if (!contains(out, kSignoffBody)) fail(R"(assertion failed: stdout.contains("signoff body two"))");
  if (path_exists(commune_drop)) fail("commune drop must be deleted: " + path_text(commune_drop));
  if (path_exists(signoff_drop)) fail("signoff drop must be deleted: " + path_text(signoff_drop));

  const auto context_file = psyche_context_path(home.path(), agent);
  if (!path_exists(context_file)) fail("on-disk context file must be created: " + path_text(context_file));
  const std::string context = read_utf8_file(context_file);
  // These offsets count from the start of the file, not of stdout, so the order is established
  // afresh for what was saved.
  const auto context_commune_at = context.find(kCommuneHeader);
  if (context_commune_at == std::string::npos) fail("on-disk context missing commune header");
  const auto context_signoff_at = context.find(kSignoffHeader);
  if (context_signoff_at == std::string::npos) fail("on-disk context missing signoff header");
  if (!(context_commune_at < context_signoff_at)) fail("on-disk commune must precede signoff: " + quoted_text(context));
  if (!contains(context, kCommuneBody)) fail(R"(assertion failed: ctx_body.contains("commune body one"))");
  if (!contains(context, kSignoffBody)) fail(R"(assertion failed: ctx_body.contains("signoff body two"))");
}

}  // namespace
}  // namespace fdi::cases::psyche_download_appends_both_pending_when_both_exist_steps

namespace fdi::cases {

// The extern declaration in case_source.h gives this const external linkage; without that include
// it would be local to this file. __LINE__ is the line of this definition, not of run(), which can
// be named from here although its innermost namespace is unnamed.
const CaseSource psyche_download_appends_both_pending_when_both_exist{psyche_download_appends_both_pending_when_both_exist_steps::run, __FILE__, __LINE__};

}  // namespace fdi::cases
