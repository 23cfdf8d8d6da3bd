// zib: the reference CLI the acceptance suite runs by default. It implements
// the file-drop commands the suite exercises and nothing more; `zib --help`
// documents them.
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "zib/psyche_download.h"
#include "zib/zib_error.h"

namespace {

constexpr std::string_view kHelp = R"(usage:
  zib live psyche-download AGENT
      Surfaces AGENT's pending drops, ./.claude/AGENT-commune.md then
      ./.claude/AGENT-signoff.md. Each one becomes a section
        ## Pending Commune (written <mtime, UTC ISO-8601>)   (or Signoff)
        <blank line>
        <the drop's body>
      that is appended to the psyche context file
      $VOK_HOME/psyches/tracked/AGENT.md (written durably first), then printed
      on standard output; the drop is deleted last. With no drop, prints
      nothing.
  zib --help
      Shows this text.

VOK_HOME defaults to $HOME/.vok. AGENT must be non-empty, must not contain
"/" and must not be "." or "..".

exit codes:
  0  done
  1  the command failed (the message on standard error says why)
  2  the command line is wrong
)";

void check_agent_id(std::string_view agent) {
  if (agent.empty() || agent == "." || agent == ".." || agent.find('/') != std::string_view::npos) {
    zib::usage_error("invalid agent id '" + std::string(agent) + "': it must be non-empty, without '/', and not '.' or '..'");
  }
}

int run(const std::vector<std::string_view>& args) {
  if (args.empty()) zib::usage_error("missing command (see zib --help)");
  if (args[0] == "--help" || args[0] == "-h") {
    std::fwrite(kHelp.data(), 1, kHelp.size(), stdout);
    return 0;
  }
  if (args[0] == "live") {
    if (args.size() < 2) zib::usage_error("missing live command (see zib --help)");
    if (args[1] == "psyche-download") {
      if (args.size() < 3) zib::usage_error("live psyche-download: missing AGENT");
      if (args.size() > 3) zib::usage_error("live psyche-download: unexpected argument '" + std::string(args[3]) + "'");
      check_agent_id(args[2]);
      return zib::psyche_download(args[2]);
    }
    zib::usage_error("unknown live command '" + std::string(args[1]) + "' (see zib --help)");
  }
  zib::usage_error("unknown command '" + std::string(args[0]) + "' (see zib --help)");
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  try {
    return run(args);
  } catch (const zib::ZibError& error) {
    std::fprintf(stderr, "zib: %s\n", error.what());
    return error.exit_code;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "zib: %s\n", error.what());
    return zib::kExitFailure;
  }
}
