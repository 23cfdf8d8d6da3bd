// The reproduce script, run by sh, makes the run the case made: the same drops
// byte for byte, the same command line, environment and working directory,
// the same outcome; and it survives a report whatever bytes it carries.
#include "support/run/reproduce_script.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <stdlib.h>

#include <csignal>
#include <optional>

#include "support/home/file_system.h"
#include "support/home/naming.h"
#include "support/home/sandbox_home.h"
#include "support/os/unique_fd.h"
#include "support/run/launcher_image.h"
#include "support/run/run_cli.h"
#include "support/text/shell_words.h"
#include "support/text/utf8.h"
#include "tests/process_table.h"
#include "tests/suite_runs.h"

namespace fdi {
namespace {

namespace fs = std::filesystem;

// What sh prints for `printf FORMAT`.
std::string printed_by_sh(const std::string& format) {
  CliInvocation sh;
  sh.program = "/bin/sh";
  sh.arguments = {"-c", "printf -- " + format};
  sh.time_limit = std::chrono::seconds(10);
  const CliOutcome outcome = run_cli(sh);
  EXPECT_EQ(outcome.exit_code, 0) << format;
  return outcome.stdout_bytes.str();
}

// The script at path run by sh, with TMPDIR (for its mktemp) and the working
// directory at tmp when given.
CliOutcome run_by_sh(const fs::path& path, std::chrono::seconds limit, const std::optional<fs::path>& tmp = {}) {
  CliInvocation sh;
  sh.program = "/bin/sh";
  sh.arguments = {path.native()};
  if (tmp) {
    sh.environment["TMPDIR"] = tmp->native();
    sh.working_directory = *tmp;
  }
  sh.time_limit = limit;
  return run_cli(sh);
}

bool printable_ascii(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return c == '\n' || (c >= 0x20 && c < 0x7F); });
}

bool carried_by_a_report(std::string_view text) {
  return is_valid_utf8(text) && std::ranges::none_of(text, [](char c) {
           const auto byte = static_cast<unsigned char>(c);
           return (byte < 0x20 && c != '\n' && c != '\t') || byte == 0x7F;
         });
}

TEST(ReproduceScript, PrintfFormatsGiveTheBytesBack) {
  const std::string table[] = {
      "plain",          "it's",        "two\nlines\n\n", "tab\there",  std::string("nul\0byte", 8),
      "lone \xff byte", "\x1b[2J",     "100% \\n",       "caf\xc3\xa9", "c1 \xc2\x85 next line",
      "\xe2\x82",       "'''",         "",
  };
  for (const std::string& bytes : table) {
    const std::string format = printf_format(bytes);
    EXPECT_TRUE(carried_by_a_report(format)) << format;
    EXPECT_EQ(printed_by_sh(format), bytes) << format;
  }
}

// Text a reader can read stays as it is in the script, of any length of
// UTF-8 sequence; only what a report cannot carry becomes octal escapes.
TEST(ReproduceScript, ReadableTextStaysReadable) {
  // Beside the noncharacters: U+FFFD, U+FDCF, U+FDF0 and U+10FFFD are readable.
  const std::string readable[] = {"plain", "caf\xc3\xa9", "\xe2\x82\xac 5", "\xe0\xa4\xa8\xe0\xa4\xbf",
                                  "\xf0\x9f\x98\x80", "\xf4\x8f\xbf\xbd", "\xef\xbf\xbd", "\xef\xb7\x8f",
                                  "\xef\xb7\xb0", "tab\there", "two\nlines"};
  for (const std::string& text : readable) {
    EXPECT_TRUE(fits_single_quotes(text)) << text;
    EXPECT_EQ(printf_format(text), "'" + text + "'") << text;
  }
  // The noncharacters U+FFFE, U+FFFF, U+FDD0, U+FDEF, U+1FFFE and U+10FFFF
  // too: no report carries them as they are.
  const std::string not_readable[] = {"\x1b[2J", "c1 \xc2\x85", "lone \xff", "\xf0\x9f\x98", "\xed\xa0\x80",
                                      std::string("nul\0", 4), "del\x7f", "\xef\xbf\xbe", "x\xef\xbf\xbfy",
                                      "\xef\xb7\x90", "\xef\xb7\xaf", "\xf0\x9f\xbf\xbe", "\xf4\x8f\xbf\xbf"};
  for (const std::string& text : not_readable) EXPECT_FALSE(fits_single_quotes(text)) << text;
}

TEST(ReproduceScript, RunByShMakesTheSameRun) {
  const SandboxHome scratch = make_unique_directory(temporary_directory());
  const fs::path home = scratch.path() / "home";
  create_directory_tree(home);
  create_directory_tree(scratch.path() / "tmp");
  const std::string odd = "-it's\nodd\xff";
  const std::string agent = odd;  // a word that starts as an option would
  const fs::path work = home / ("work " + odd);
  const std::string body = "- starts as an option would, a quote ', a newline\n, a byte \xff, % and \\ and \x1b[2J\n";
  std::vector<PlantedEntry> planted = {planted_directory(work), planted_directory(work / ".claude"),
                                       planted_file(drop_file_path(work, agent, DropKind::commune), body)};
  create_directory_tree(work / ".claude");
  write_file(drop_file_path(work, agent, DropKind::commune), body);

  CliInvocation cli = cli_command(home);
  cli.working_directory = work;
  cli.arguments = {"live", "psyche-download", agent};
  cli.environment["ODD"] = odd;
  cli.time_limit = std::chrono::seconds(10);
  CliInvocation again = cli;
  cli.environment["FAKE_ZIB_TRACE"] = (scratch.path() / "trace").native();
  again.environment["FAKE_ZIB_TRACE"] = (scratch.path() / "trace again").native();
  const std::string script = reproduce_script(home, planted, again);
  EXPECT_TRUE(carried_by_a_report(script)) << script;
  write_file(scratch.path() / "reproduce.sh", script);

  const CliOutcome first = run_cli(cli);
  const CliOutcome second = run_by_sh(scratch.path() / "reproduce.sh", std::chrono::seconds(20), scratch.path() / "tmp");

  EXPECT_EQ(second.exit_code, first.exit_code) << second.stderr_bytes.view();
  EXPECT_EQ(first.exit_code, 0);
  const auto runs = test_support::read_trace(scratch.path() / "trace");
  const auto runs_again = test_support::read_trace(scratch.path() / "trace again");
  ASSERT_EQ(runs.size(), 1u);
  ASSERT_EQ(runs_again.size(), 1u);
  // The output goes to a file beside the home, and is only shown escaped.
  EXPECT_EQ(test_support::file_bytes(runs_again[0].at("HOME") + ".stdout"), first.stdout_bytes.view());
  EXPECT_TRUE(printable_ascii(second.stdout_bytes.view())) << second.stdout_bytes.view();
  // The trace is line by line: a newline in a value cuts it there, alike.
  for (const char* key : {"drops", "args", "stdin_read", "VOK_TRAMPOLINE_GUARD"}) {
    EXPECT_EQ(runs_again[0].at(key), runs[0].at(key)) << key;
  }
  EXPECT_NE(runs[0].at("drops"), "");
  const fs::path home_again = runs_again[0].at("HOME");
  EXPECT_NE(home_again, home);
  EXPECT_EQ(runs_again[0].at("VOK_HOME"), (home_again / ".vok").native());
  EXPECT_TRUE(runs_again[0].at("cwd").starts_with(home_again.native() + "/work -it's"));
}

// Only the home itself and paths inside it become "$home": a sibling whose
// name starts with the home's name is another place, written as it is.
TEST(ReproduceScript, OnlyPathsInsideTheHomeAreRewritten) {
  CliInvocation cli = cli_command("/t/h", "/bin/true");
  cli.environment = {{"A", "/t/h"}, {"B", "/t/h/x"}, {"C", "/t/h2/x"}, {"D", "/t/hx"}, {"E", "/t/h/"}, {"F", "/t"}};
  cli.arguments = {"/t/h2/y", "/t/h/z", "/t/h"};
  cli.working_directory = "/t/h2";
  const std::string script = reproduce_script("/t/h", {}, cli);
  for (const char* word : {"A=\"$home\"", "B=\"$home\"'/x'", "C='/t/h2/x'", "D='/t/hx'", "E=\"$home\"'/'",
                           "F='/t'", "'/t/h2/y'", "\"$home\"'/z'"}) {
    EXPECT_NE(script.find(std::string(" ") + word + " "), std::string::npos) << word << " in\n" << script;
  }
  EXPECT_NE(script.find(" \"$home\" < /dev/null > \"$home.stdout\" 2> \"$home.stderr\""), std::string::npos) << script;
  EXPECT_NE(script.find("\ncd '/t/h2'\n"), std::string::npos) << script;
}

// What a case planted outside its home is not made again, and the script
// says so in a comment naming it; a sibling of the home is outside it.
TEST(ReproduceScript, LeavesWhatWasPlantedOutsideTheHomeToAComment) {
  const std::vector<PlantedEntry> planted = {planted_file("/t/h2/x", "sibling"), planted_directory("/elsewhere\nd"),
                                             planted_file("/t/h/in", "inside")};
  const std::string script = reproduce_script("/t/h", planted, cli_command("/t/h", "/bin/true"));
  EXPECT_NE(script.find("\n# not made again, being outside the home: \"/t/h2/x\"\n"
                        "# not made again, being outside the home: \"/elsewhere\\nd\"\n"
                        "printf -- 'inside' > \"$home\"'/in'\n"),
            std::string::npos)
      << script;
  EXPECT_EQ(script.find("sibling"), std::string::npos) << script;
}

// The script gives the launcher the case's limit as the run takes it, in
// whole milliseconds, and timeout the same in seconds, never 0, which would
// be none to timeout; a run without a limit has none in either.
TEST(ReproduceScript, GivesTheRunItsLimit) {
  struct Row {
    std::optional<std::chrono::nanoseconds> limit;
    const char* launcher;
    const char* timeout;  // null: no timeout at all
  };
  const Row rows[] = {{std::chrono::seconds(10), " alone 10000 '/bin/true'", " timeout -s KILL 10 '/bin/true'"},
                      {std::chrono::milliseconds(2050), " alone 2050 '/bin/true'", " timeout -s KILL 2.050 '/bin/true'"},
                      {std::chrono::milliseconds(1999), " alone 1999 '/bin/true'", " timeout -s KILL 1.999 '/bin/true'"},
                      {std::chrono::milliseconds(50), " alone 50 '/bin/true'", " timeout -s KILL 0.050 '/bin/true'"},
                      {std::chrono::milliseconds(1), " alone 1 '/bin/true'", " timeout -s KILL 0.001 '/bin/true'"},
                      {std::chrono::microseconds(500), " alone 0 '/bin/true'", " timeout -s KILL 0.001 '/bin/true'"},
                      {std::chrono::milliseconds(0), " alone 0 '/bin/true'", " timeout -s KILL 0.001 '/bin/true'"},
                      {std::nullopt, " alone none '/bin/true'", nullptr}};
  for (const Row& row : rows) {
    CliInvocation cli = cli_command("/h", "/bin/true");
    cli.time_limit = row.limit;
    const std::string script = reproduce_script("/h", {}, cli);
    EXPECT_NE(script.find(row.launcher), std::string::npos) << row.launcher << " in\n" << script;
    if (row.timeout == nullptr) {
      EXPECT_EQ(script.find("timeout -s"), std::string::npos) << script;
    } else {
      EXPECT_NE(script.find(row.timeout), std::string::npos) << row.timeout << " in\n" << script;
    }
  }
}

// Run by sh, the script stops a CLI that outlives the limit as the case
// does, with the shell's status for SIGKILL and a line that says so: through
// the build's launcher, and through timeout where there is none.
TEST(ReproduceScript, RunByShStopsTheCliAtItsLimit) {
  struct Row {
    bool launcher;
    const char* said;
  };
  for (const Row& row : {Row{true, "the time limit of 300 ms stopped it; the run's processes were ended with it\n"},
                         Row{false, "zib was killed by SIGKILL: by its time limit of 300 ms, or otherwise\n"}}) {
    const SandboxHome scratch = make_unique_directory(temporary_directory());
    create_directory_tree(scratch.path() / "tmp");
    CliInvocation cli = cli_command(scratch.path() / "home", "/bin/sleep");
    cli.arguments = {"30"};
    cli.time_limit = std::chrono::milliseconds(300);
    write_file(scratch.path() / "reproduce.sh",
               reproduce_script(scratch.path() / "home", {}, cli,
                                row.launcher ? fs::path(launcher_file()) : scratch.path() / "no-launcher"));
    const CliOutcome outcome = run_by_sh(scratch.path() / "reproduce.sh", std::chrono::seconds(20), scratch.path() / "tmp");
    EXPECT_EQ(outcome.end, RunEnd::ended) << "the script did not stop the CLI by itself";
    EXPECT_EQ(outcome.exit_code, 128 + SIGKILL) << outcome.stderr_bytes.view();
    EXPECT_NE(outcome.stderr_bytes.view().find(row.said), std::string::npos) << row.said << " in\n"
                                                                              << outcome.stderr_bytes.view();
  }
}

// A relative TMPDIR makes mktemp's home relative; the script makes it
// absolute, as the case's homes are, before it changes directory.
TEST(ReproduceScript, RunByShWithARelativeTmpdirGivesTheCliAnAbsoluteHome) {
  const SandboxHome scratch = make_unique_directory(temporary_directory());
  create_directory_tree(scratch.path() / "tmp");
  CliInvocation cli = cli_command(scratch.path() / "home", "/bin/sh");
  cli.arguments = {"-c", "printf %s \"$HOME\""};
  cli.working_directory = scratch.path() / "home" / "work";
  write_file(scratch.path() / "reproduce.sh", reproduce_script(scratch.path() / "home", {planted_directory(
                                                                     scratch.path() / "home" / "work")},
                                                               cli));
  CliInvocation sh;
  sh.program = "/bin/sh";
  sh.arguments = {(scratch.path() / "reproduce.sh").native()};
  sh.environment["TMPDIR"] = "tmp";
  sh.working_directory = scratch.path();
  sh.time_limit = std::chrono::seconds(20);
  const CliOutcome outcome = run_cli(sh);
  EXPECT_EQ(outcome.exit_code, 0) << outcome.stderr_bytes.view();
  std::vector<fs::path> outputs;
  for (const auto& entry : fs::directory_iterator(scratch.path() / "tmp")) {
    if (entry.path().extension() == ".stdout") outputs.push_back(entry.path());
  }
  ASSERT_EQ(outputs.size(), 1u);
  const std::string home = test_support::file_bytes(outputs[0]);
  EXPECT_EQ(home + ".stdout", outputs[0].native());
}

// A pseudo-terminal for the script's own output, as a person running it has.
struct Terminal {
  UniqueFd main;
  std::string name;
};

Terminal open_terminal() {
  UniqueFd main(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!main || ::grantpt(main.get()) != 0 || ::unlockpt(main.get()) != 0) return {};
  const char* const name = ::ptsname(main.get());
  return {std::move(main), name == nullptr ? "" : name};
}

// Run by sh from a terminal, the script runs the CLI as the case did: its
// input empty and its output into the two files (no terminal for it to
// find), its own status the script's, and, through the launcher, a daemon it
// left (out of its group and session) ended with the run. What reaches the
// terminal holds none of the CLI's raw control or bidirectional bytes.
TEST(ReproduceScript, RunByShFromATerminalRunsTheCliAsTheCaseDid) {
  for (const bool launcher : {true, false}) {
    SCOPED_TRACE(launcher ? "through the launcher" : "through timeout");
    const SandboxHome scratch = make_unique_directory(temporary_directory());
    create_directory_tree(scratch.path() / "tmp");
    Terminal terminal = open_terminal();
    ASSERT_FALSE(terminal.name.empty()) << "no pseudo-terminal here";
    CliInvocation cli = cli_command(scratch.path() / "home", "/bin/sh");
    // The daemon's id as the host names it, not as the run's PID namespace does.
    cli.arguments = {"-c",
                     "setsid sh -c 'read -r self _ </proc/self/stat; echo $self >\"$DAEMON_FILE\"; exec sleep 60' "
                     "</dev/null >/dev/null 2>&1 & "
                     "for fd in 0 1 2; do [ -t $fd ] && printf 'terminal on %s\\n' $fd; done; "
                     "read line; printf 'read %s\\n' \"$?\"; printf 'out \\033[2J\\342\\200\\256 end'; "
                     "printf 'err \\033]0;title\\007' >&2; "
                     "while [ ! -s \"$DAEMON_FILE\" ]; do sleep 0.01; done; exit 5"};
    cli.environment["DAEMON_FILE"] = (scratch.path() / "daemon").native();
    cli.time_limit = std::chrono::seconds(20);
    write_file(scratch.path() / "reproduce.sh",
               reproduce_script(scratch.path() / "home", {}, cli,
                                launcher ? fs::path(launcher_file()) : scratch.path() / "no-launcher"));
    CliInvocation sh;
    sh.program = "/bin/sh";
    sh.arguments = {"-c", "exec sh \"$0\" >\"$1\" 2>&1", (scratch.path() / "reproduce.sh").native(), terminal.name};
    sh.environment["TMPDIR"] = (scratch.path() / "tmp").native();
    sh.working_directory = scratch.path() / "tmp";
    sh.time_limit = std::chrono::seconds(30);
    const CliOutcome outcome = run_cli(sh);
    EXPECT_EQ(outcome.exit_code, 5);
    // Before any check that may end the test: timeout leaves the daemon
    // running, and the test must not.
    const pid_t daemon = static_cast<pid_t>(std::stol("0" + test_support::file_bytes(scratch.path() / "daemon")));
    if (launcher) {
      EXPECT_FALSE(daemon > 0 && test_support::still_running(daemon)) << "the daemon outlived the run";
    } else if (daemon > 0) {
      ::kill(daemon, SIGKILL);
    }
    EXPECT_GT(daemon, 0) << "the daemon never wrote its id";

    std::string shown;
    char buffer[4096];
    ::fcntl(terminal.main.get(), F_SETFL, O_NONBLOCK);
    for (ssize_t got; (got = ::read(terminal.main.get(), buffer, sizeof buffer)) > 0;) shown.append(buffer, got);
    std::erase(shown, '\r');
    EXPECT_TRUE(printable_ascii(shown)) << testing::PrintToString(shown);

    std::vector<fs::path> outputs;
    for (const auto& entry : fs::directory_iterator(scratch.path() / "tmp")) {
      if (entry.path().extension() == ".stdout" || entry.path().extension() == ".stderr") outputs.push_back(entry.path());
    }
    std::ranges::sort(outputs);
    ASSERT_EQ(outputs.size(), 2u);
    EXPECT_EQ(test_support::file_bytes(outputs[1]), "read 1\nout \033[2J\xe2\x80\xae end");
    EXPECT_EQ(test_support::file_bytes(outputs[0]), "err \033]0;title\007");
    EXPECT_NE(shown.find("out \\033[2J\\342\\200\\256 end$"), std::string::npos) << shown;


  }
}

// At the bound, a body is written whole and without a comment; one byte over,
// it is cut to the bound and the comment gives its whole size.
TEST(ReproduceScript, ABodyOverTheBoundIsCutWithAComment) {
  for (const std::size_t size : {kReproducedBodyBytes - 1, kReproducedBodyBytes, kReproducedBodyBytes + 1}) {
    const std::string body(size, 'b');
    const PlantedEntry entry = planted_file("/h/work/.claude/A-commune.md", body);
    const std::size_t kept = std::min(size, kReproducedBodyBytes);
    EXPECT_EQ(entry.bytes.size(), kept);
    EXPECT_EQ(entry.size, size);
    const std::string script = reproduce_script("/h", {entry}, cli_command("/h"));
    const std::string write = "printf -- '" + std::string(kept, 'b') + "' > \"$home\"'/work/.claude/A-commune.md'\n";
    const std::string comment = "# " + std::to_string(size) + " bytes, cut to their first " +
                                std::to_string(kReproducedBodyBytes) + " here\n";
    EXPECT_NE(script.find(write), std::string::npos) << size;
    EXPECT_EQ(script.find(" bytes, cut to their first ") != std::string::npos, size > kReproducedBodyBytes) << size;
    if (size > kReproducedBodyBytes) {
      EXPECT_NE(script.find(comment + write), std::string::npos) << size;
    }
  }
}

// Every byte and every pair of bytes, as printf formats and (where they fit)
// in single quotes, run by sh in one script: each must print exactly its
// bytes, and every text must survive a report.
TEST(ReproduceScript, ShPrintsEveryByteAndEveryPairOfBytesBack) {
  const SandboxHome scratch = make_unique_directory(temporary_directory());
  std::vector<std::string> pieces;
  for (unsigned n = 0; n < 256; ++n) pieces.emplace_back(1, static_cast<char>(n));
  for (unsigned n = 0; n < 0x10000; ++n) pieces.push_back({static_cast<char>(n >> 8), static_cast<char>(n & 0xFF)});

  std::string script;
  std::string expected;
  std::vector<std::size_t> piece_ends;  // in expected, by piece
  int not_carried = 0;
  for (const std::string& piece : pieces) {
    const std::string format = printf_format(piece);
    if (!carried_by_a_report(format) && not_carried++ < 10) ADD_FAILURE() << "a report cannot carry " << format;
    script += "printf -- " + format + "\n";
    expected += piece;
    if (fits_single_quotes(piece)) {
      const std::string quoted = single_quoted(piece);
      if (!carried_by_a_report(quoted) && not_carried++ < 10) ADD_FAILURE() << "a report cannot carry " << quoted;
      script += "printf %s " + quoted + "\n";
      expected += piece;
    }
    piece_ends.push_back(expected.size());
  }
  write_file(scratch.path() / "every-byte.sh", script);
  const CliOutcome outcome = run_by_sh(scratch.path() / "every-byte.sh", std::chrono::seconds(60));
  ASSERT_EQ(outcome.exit_code, 0) << outcome.stderr_bytes.view().substr(0, 2000);
  const std::string_view printed = outcome.stdout_bytes.view();
  if (printed == expected) return;
  const auto differ = static_cast<std::size_t>(
      std::mismatch(printed.begin(), printed.end(), expected.begin(), expected.end()).first - printed.begin());
  const std::size_t piece = std::upper_bound(piece_ends.begin(), piece_ends.end(), differ) - piece_ends.begin();
  ADD_FAILURE() << "sh printed other bytes from byte " << differ << " on, first for "
                << testing::PrintToString(pieces.at(std::min(piece, pieces.size() - 1))) << ": format "
                << printf_format(pieces.at(std::min(piece, pieces.size() - 1)));
}

}  // namespace
}  // namespace fdi
