// zib: the reference CLI the acceptance suite runs by default. It implements
// the file-drop commands the suite exercises and nothing more; `zib --help`
// documents them.
#include <charconv>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "zib/listener.h"
#include "zib/live_start.h"
#include "zib/psyche_download.h"
#include "zib/zib_error.h"

namespace {

// The defaults and exit codes in this text are typed in by hand: the 5 s pulse comes from
// ListenOptions, the 60 s period from live, and code 3 from kExitListenTimeout, so a change there
// needs one here too.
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

  zib poll AGENT listen [--setup] [--timeout SECS] [--pulse-interval SECS]
      Listens for AGENT's drops in ./.claude: scans at start, then every
      pulse interval (default 5 s), until the timeout (default: none). Each
      drop becomes an undelivered message in the spool of AGENT-psyche,
      $VOK_HOME/zibery/AGENT-psyche/spool.db (SQLite, table messages), whose
      body is <zib_event type="file_drop" kind="commune|signoff" ...> with
      the drop's text; the drop is deleted once the message is committed.
      A commune ends the listener with exit 0 ("commune dropped" on stderr);
      a signoff ends it with exit 0 and "signoff dropped" on stderr.
      --setup creates the spool if it is missing; without it a missing spool
      is an error.

  zib live start AGENT [--period SECS]
      Drains a stale signoff drop first: prints
        <zib_pending_signoff id="AGENT">
        <the drop's body>
        </zib_pending_signoff>
      on standard output and deletes the drop, without any teardown. Then
      listens as above (spool set up, pulse = period, default 60 s, no
      timeout); communes are spooled and listening goes on; a fresh signoff
      ends it with exit 0.

  zib --help
      Shows this text.

VOK_HOME defaults to $HOME/.vok. AGENT must be non-empty, must not contain
"/" and must not be "." or "..". SECS is a whole number of seconds. Drops
that are symbolic links or not regular files are refused.

exit codes:
  0  done (for listeners: a drop was handled)
  1  the command failed (the message on standard error says why)
  2  the command line is wrong
  3  the listener's timeout passed with no drop
)";

using Args = std::vector<std::string_view>;

// The agent id becomes part of file names such as .claude/AGENT-commune.md, so a slash would lead
// into another directory. Each command calls this before it uses the id.
void check_agent_id(std::string_view agent) {
  if (agent.empty() || agent == "." || agent == ".." || agent.find('/') != std::string_view::npos) {
    zib::usage_error("invalid agent id '" + std::string(agent) +
                     "': it must be non-empty, without '/', and not '.' or '..'");
  }
}

// Reads the value after the option at args[i] and moves i onto it, so the caller's own ++i lands
// on the next option. In poll ada listen --timeout 30 --setup, i goes from 3 to 4 here and to 5 in
// the loop, which is --setup.
std::chrono::seconds parse_seconds(std::string_view option, const Args& args, std::size_t& i) {
  if (i + 1 >= args.size()) zib::usage_error(std::string(option) + " needs a number of seconds");
  const std::string_view text = args[++i];
  unsigned long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be digits: 5s stops before the s, and a sign, a leading space or an empty
  // text fails at once. The upper limit also keeps the later sum of clock time and seconds from
  // overflowing.
  if (error != std::errc() || end != text.data() + text.size() || value > 315'360'000) {
    zib::usage_error(std::string(option) + ": '" + std::string(text) + "' is not a whole number of seconds");
  }
  return std::chrono::seconds(value);
}

int poll_listen(const Args& args) {
  // zib poll AGENT listen [options]
  if (args.size() < 2) zib::usage_error("poll: missing AGENT");
  check_agent_id(args[1]);
  if (args.size() < 3) zib::usage_error("poll: missing command (listen)");
  if (args[2] != "listen") zib::usage_error("unknown poll command '" + std::string(args[2]) + "' (see zib --help)");
  zib::ListenOptions options;
  // Options may come in any order, and a repeated one takes its last value.
  for (std::size_t i = 3; i < args.size(); ++i) {
    if (args[i] == "--setup") {
      options.setup = true;
    } else if (args[i] == "--timeout") {
      // Zero is accepted here and means one scan before the timeout exit.
      options.timeout = parse_seconds(args[i], args, i);
    } else if (args[i] == "--pulse-interval") {
      options.pulse_interval = parse_seconds(args[i], args, i);
      // With a pulse of zero, listen would scan again and again without sleeping.
      if (options.pulse_interval.count() == 0) zib::usage_error("--pulse-interval must be at least 1");
    } else {
      zib::usage_error("poll listen: unknown option '" + std::string(args[i]) + "'");
    }
  }
  return zib::listen(args[1], options);
}

// Checks the argument count before indexing each required argument, as operator[] does no bounds
// check of its own.
int live(const Args& args) {
  if (args.size() < 2) zib::usage_error("missing live command (see zib --help)");
  if (args[1] == "psyche-download") {
    if (args.size() < 3) zib::usage_error("live psyche-download: missing AGENT");
    check_agent_id(args[2]);
    if (args.size() > 3) zib::usage_error("live psyche-download: unexpected argument '" + std::string(args[3]) + "'");
    return zib::psyche_download(args[2]);
  }
  if (args[1] == "start") {
    if (args.size() < 3) zib::usage_error("live start: missing AGENT");
    check_agent_id(args[2]);
    std::chrono::seconds period{60};
    for (std::size_t i = 3; i < args.size(); ++i) {
      // --period is the sole option, so a value left over, as in --period 5 6, is reported as
      // unknown.
      if (args[i] != "--period") zib::usage_error("live start: unknown option '" + std::string(args[i]) + "'");
      period = parse_seconds(args[i], args, i);
      if (period.count() == 0) zib::usage_error("--period must be at least 1");
    }
    return zib::live_start(args[2], period);
  }
  // No return follows, here or at the end of run, so both rely on usage_error not coming back.
  zib::usage_error("unknown live command '" + std::string(args[1]) + "' (see zib --help)");
}

int run(const Args& args) {
  if (args.empty()) zib::usage_error("missing command (see zib --help)");
  // Help is recognised only as the first argument; after a command, --help is treated like any
  // other word.
  if (args[0] == "--help" || args[0] == "-h") {
    std::fwrite(kHelp.data(), 1, kHelp.size(), stdout);
    return 0;
  }
  if (args[0] == "live") return live(args);
  if (args[0] == "poll") return poll_listen(args);
  zib::usage_error("unknown command '" + std::string(args[0]) + "' (see zib --help)");
}

}  // namespace

int main(int argc, char** argv) {
  // Leaves out the program name, so args[0] is the command. The views point into argv, which lives
  // until the process ends.
  const Args args(argv + 1, argv + argc);
  try {
    // A ZibError brings its own exit code, while any other standard exception, such as a failed
    // allocation, ends in kExitFailure.
    return run(args);
  } catch (const zib::ZibError& error) {
    std::fprintf(stderr, "zib: %s\n", error.what());
    return error.exit_code;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "zib: %s\n", error.what());
    return zib::kExitFailure;
  }
}
