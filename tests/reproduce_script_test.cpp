// The reproduce script, run by sh, makes the run the case made: the same drops
// byte for byte, the same command line, environment and working directory,
// the same outcome; and it survives a report whatever bytes it carries.
#include "support/run/reproduce_script.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/home/file_system.h"
#include "support/home/naming.h"
#include "support/home/sandbox_home.h"
#include "support/run/run_cli.h"
#include "support/text/shell_words.h"
#include "support/text/utf8.h"
#include "tests/suite_runs.h"

namespace fdi {
namespace {

namespace fs = std::filesystem;

// What sh prints for `printf FORMAT`.
std::string printed_by_sh(const std::string& format) {
  CliInvocation sh;
  sh.program = "/bin/sh";
  sh.arguments = {"-c", "printf " + format};
  sh.time_limit = std::chrono::seconds(10);
  const CliOutcome outcome = run_cli(sh);
  EXPECT_EQ(outcome.exit_code, 0) << format;
  return outcome.stdout_bytes.str();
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
  const std::string readable[] = {"plain", "caf\xc3\xa9", "\xe2\x82\xac 5", "\xe0\xa4\xa8\xe0\xa4\xbf",
                                  "\xf0\x9f\x98\x80", "\xf4\x8f\xbf\xbf", "tab\there", "two\nlines"};
  for (const std::string& text : readable) {
    EXPECT_TRUE(fits_single_quotes(text)) << text;
    EXPECT_EQ(printf_format(text), "'" + text + "'") << text;
  }
  const std::string not_readable[] = {"\x1b[2J", "c1 \xc2\x85", "lone \xff", "\xf0\x9f\x98", "\xed\xa0\x80",
                                      std::string("nul\0", 4), "del\x7f"};
  for (const std::string& text : not_readable) EXPECT_FALSE(fits_single_quotes(text)) << text;
}

TEST(ReproduceScript, RunByShMakesTheSameRun) {
  const SandboxHome scratch = make_unique_directory(temporary_directory());
  const fs::path home = scratch.path() / "home";
  create_directory_tree(home);
  create_directory_tree(scratch.path() / "tmp");
  const std::string odd = "it's\nodd\xff";
  const std::string agent = "A" + odd;
  const fs::path work = home / ("work " + odd);
  const std::string body = "a quote ', a newline\n, a byte \xff, % and \\ and \x1b[2J\n";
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
  CliInvocation sh;
  sh.program = "/bin/sh";
  sh.arguments = {(scratch.path() / "reproduce.sh").native()};
  sh.environment["TMPDIR"] = (scratch.path() / "tmp").native();
  sh.working_directory = scratch.path() / "tmp";
  sh.time_limit = std::chrono::seconds(20);
  const CliOutcome second = run_cli(sh);

  EXPECT_EQ(second.exit_code, first.exit_code) << second.stderr_bytes.view();
  EXPECT_EQ(first.exit_code, 0);
  EXPECT_EQ(second.stdout_bytes.view(), first.stdout_bytes.view());
  const auto runs = test_support::read_trace(scratch.path() / "trace");
  const auto runs_again = test_support::read_trace(scratch.path() / "trace again");
  ASSERT_EQ(runs.size(), 1u);
  ASSERT_EQ(runs_again.size(), 1u);
  // The trace is line by line: a newline in a value cuts it there, alike.
  for (const char* key : {"drops", "args", "stdin_read", "VOK_TRAMPOLINE_GUARD"}) {
    EXPECT_EQ(runs_again[0].at(key), runs[0].at(key)) << key;
  }
  EXPECT_NE(runs[0].at("drops"), "");
  const fs::path home_again = runs_again[0].at("HOME");
  EXPECT_NE(home_again, home);
  EXPECT_EQ(runs_again[0].at("VOK_HOME"), (home_again / ".vok").native());
  EXPECT_TRUE(runs_again[0].at("cwd").starts_with(home_again.native() + "/work it's"));
}

TEST(ReproduceScript, ABodyOverTheBoundIsCutWithAComment) {
  const std::string body(kReproducedBodyBytes + 10, 'b');
  const PlantedEntry entry = planted_file("/h/work/.claude/A-commune.md", body);
  EXPECT_EQ(entry.bytes.size(), kReproducedBodyBytes);
  CliInvocation cli = cli_command("/h");
  const std::string script = reproduce_script("/h", {entry}, cli);
  EXPECT_NE(script.find("# 65546 bytes, cut to their first 65536 here\nprintf '" + std::string(kReproducedBodyBytes, 'b') +
                        "' > \"$home\"'/work/.claude/A-commune.md'\n"),
            std::string::npos)
      << script.substr(0, 300);
}

}  // namespace
}  // namespace fdi
