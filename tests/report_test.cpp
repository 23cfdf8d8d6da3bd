// The suite's reports, read back with strict standard parsers: failure texts
// exactly as the console shows them, and what each run of the CLI did.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "support/home/cli_under_test.h"
#include "support/home/file_system.h"
#include "support/home/sandbox_home.h"
#include "support/run/run_cli.h"
#include "support/text/console_text.h"
#include "tests/suite_runs.h"

namespace fdi::test_support {
namespace {

const std::string kCase = "psyche_download_appends_pending_commune";

std::string decode_hex(std::string_view hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return bytes;
}

struct Payload {
  const char* name;
  const char* hex;  // printed by the fake CLI after its output, so the failure shows it
  std::string in_report;  // what both reports give of it

  friend void PrintTo(const Payload& payload, std::ostream* out) { *out << payload.name; }
};

class ReportPayloads : public ::testing::TestWithParam<Payload> {
 protected:
  // The case's failure as the console showed it, and as the report gives it.
  std::pair<std::string, std::string> console_and_report(const std::string& format) {
    SuiteOptions options;
    options.fake_mode = std::string("header=short,stdout_bytes=") + GetParam().hex;
    const SuiteRun run =
        run_suite(FDI_FAKE_SUITE, {"--gtest_filter=file_drop_integration." + kCase, "--gtest_output=" + format + ":report"},
                  options);
    const std::optional<std::string> console = failure_text_of(run.output, kCase);
    const auto tests = parse_report(run.report);
    const auto reported = tests.find(kCase);
    if (!console || reported == tests.end() || reported->second.failures.size() != 1) {
      ADD_FAILURE() << "no single failure to compare:\n" << run.output << "\n" << run.report;
      return {};
    }
    // The report puts "<file>:<line>" on a line of its own before the text.
    const std::string& failure = reported->second.failures.front();
    return {*console, failure.substr(failure.find('\n') + 1)};
  }
};

bool holds_control_characters(std::string_view text) {
  return std::ranges::any_of(text, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && c != '\n' && c != '\t') || byte == 0x7F;
  });
}

// Both reports get the same text, one XML can carry: what XML cannot (C0
// controls but tab, line feed and carriage return, noncharacters) written as
// \u{1b}, bytes that are not UTF-8 as U+FFFD, all else exactly. The console
// shows it with every control escaped (an ESC must not clear the screen).
TEST_P(ReportPayloads, JsonGivesEachFailureTextAsXmlCanCarryItAndTheConsoleShowsItSafely) {
  const auto [console, reported] = console_and_report("json");
  EXPECT_FALSE(holds_control_characters(console)) << console;
  EXPECT_EQ(console_text(reported), console);
  const std::string payload = decode_hex(GetParam().hex);
  EXPECT_NE(reported.find(GetParam().in_report), std::string::npos) << reported;
  EXPECT_EQ(reported.find(payload) != std::string::npos, payload == GetParam().in_report) << reported;
}

TEST_P(ReportPayloads, XmlGivesTheSameText) {
  const auto [console, reported] = console_and_report("xml");
  EXPECT_EQ(console_text(reported), console);
  EXPECT_NE(reported.find(GetParam().in_report), std::string::npos) << reported;
}

INSTANTIATE_TEST_SUITE_P(
    Suite, ReportPayloads,
    ::testing::Values(Payload{"Ascii", "706c61696e", "plain"},
                      Payload{"AccentEmojiAndDash", "c3a9f09f9880e28094", "\xc3\xa9\xf0\x9f\x98\x80\xe2\x80\x94"},
                      Payload{"Escape", "1b", "\\u{1b}"}, Payload{"CarriageReturn", "0d", "\r"},
                      Payload{"Nul", "00", "\\u{0}"}, Payload{"LoneFF", "ff", "\xef\xbf\xbd"},
                      Payload{"Backslash", "5c", "\\"}, Payload{"DoubleQuote", "22", "\""},
                      Payload{"NoncharacterFFFE", "efbfbe", "\\u{fffe}"},
                      Payload{"NoncharacterFDD0", "efb790", "\\u{fdd0}"},
                      Payload{"LastBeforeTheNoncharacters", "efb78f", "\xef\xb7\x8f"},
                      Payload{"NoncharacterAtThePlanesEnd", "f48fbfbf", "\\u{10ffff}"},
                      Payload{"ReplacementCharacter", "efbfbd", "\xef\xbf\xbd"}),
    [](const auto& info) { return std::string(info.param.name); });

struct RunFacts {
  const char* name;
  const char* suite;
  const char* case_name;
  const char* fake_mode;
  // Every property but duration_ms; {A} for the agent id, "{block size}" for
  // the size of the fake live start's output.
  std::map<std::string, std::string> properties;
  long min_duration_ms;

  friend void PrintTo(const RunFacts& facts, std::ostream* out) { *out << facts.name; }
};

class ReportedRuns : public ::testing::TestWithParam<RunFacts> {};

TEST_P(ReportedRuns, SayWhatTheCliWasGivenAndHowItsRunEnded) {
  const RunFacts& param = GetParam();
  SuiteOptions options;
  options.fake_mode = param.fake_mode;
  const SuiteRun run = run_suite(
      param.suite, {"--gtest_filter=file_drop_integration." + std::string(param.case_name), "--gtest_output=json:report"},
      options);
  auto tests = parse_report(run.report);
  ASSERT_EQ(tests.count(param.case_name), 1u) << run.output;
  std::map<std::string, std::string> properties = tests[param.case_name].properties;

  // The agent id, from the CLI's trace, or, when it never ran, from the
  // reported arguments themselves (the last one).
  std::string agent;
  if (!run.cli_runs.empty()) {
    agent = agent_of(run.cli_runs.front());
  } else if (const std::string& arguments = properties["cli_arguments"]; arguments.size() > 2) {
    agent = arguments.substr(arguments.rfind(", \"") + 3);
    agent.resize(agent.size() - 2);  // "]
  }
  // What the fake live start prints: its pending-signoff block.
  const std::string block =
      "<zib_pending_signoff id=\"" + agent + "\">\ngen42-stale-signoff-body-marker-XYZ\n</zib_pending_signoff>\n";
  std::map<std::string, std::string> expected;
  for (auto [key, value] : param.properties) {
    if (const auto at = value.find("{A}"); at != std::string::npos) value.replace(at, 3, agent);
    if (value == "{block size}") value = std::to_string(block.size());
    expected[key] = value;
  }
  EXPECT_TRUE(agent.starts_with(param.case_name[0] == 'p' ? "psdl-" : "stalesig-")) << agent;
  // What only a failing case records (checked in FailureFacts below).
  const bool failed = !tests[param.case_name].failures.empty();
  for (const char* key : {"reproduce", "cli_working_directory", "cli_environment", "home_tree"}) {
    EXPECT_EQ(properties.erase(key), failed ? 1u : 0u) << key;
  }
  EXPECT_EQ(properties.erase("spool_state"), 0u);
  // Every run names what zib took from the suite's environment: PATH, never
  // HOME, which the run sets itself.
  const std::string inherited = properties["cli_inherited_names"];
  EXPECT_NE(inherited.find("\"PATH\""), std::string::npos) << inherited;
  EXPECT_EQ(inherited.find("\"HOME\""), std::string::npos) << inherited;
  properties.erase("cli_inherited_names");
  if (properties.count("duration_ms") != 0) {
    // A run that ended by itself took less than its limit, whatever the load;
    // one stopped at its limit took at least that, and not a minute more
    // (which a figure in another unit would).
    const long duration = std::stol(properties["duration_ms"]);
    const long limit = std::stol(expected["time_limit_ms"]);
    EXPECT_GE(duration, param.min_duration_ms);
    EXPECT_LT(duration, expected["stopped_at_limit"] == "no" ? limit : limit + 60000);
    properties.erase("duration_ms");
  } else {
    EXPECT_EQ(param.properties.count("exit_code"), 0u) << "a run with an outcome has a duration";
  }
  EXPECT_EQ(properties, expected);
}

const std::string kKeptByTheLauncher = "the launcher as subreaper, as the run asked";

// How the fake suite keeps each run: as the build has it (RUN_IN_PID_NAMESPACE,
// which this binary's own CLI path takes too), a PID namespace of the run's
// own, which an ordinary user gets inside a user namespace of its own.
const std::string kOwnNamespace =
    !runs_in_pid_namespaces() ? kKeptByTheLauncher
    : ::geteuid() == 0        ? "a PID namespace of its own"
                              : "a PID namespace of its own, in a user namespace of its own";

std::map<std::string, std::string> psyche_download(std::string exit_code, std::string stdout_kept,
                                                    std::string stderr_kept,
                                                    const std::string& isolation = kOwnNamespace) {
  return {{"cli_path", FDI_FAKE_ZIB},
          {"cli_arguments", "[\"live\", \"psyche-download\", \"{A}\"]"},
          {"time_limit_ms", "10000"},
          {"exit_code", exit_code},
          {"stopped_at_limit", "no"},
          {"run_isolation", isolation},
          {"stdout_bytes_kept", stdout_kept},
          {"stdout_bytes_not_kept", "0"},
          {"stderr_bytes_kept", stderr_kept},
          {"stderr_bytes_not_kept", "0"}};
}

INSTANTIATE_TEST_SUITE_P(
    Suite, ReportedRuns,
    ::testing::Values(
        RunFacts{"PassingCase", FDI_FAKE_SUITE, "psyche_download_appends_pending_commune", "",
                 psyche_download("Some(0)", "72", "0"), 0},
        // The near miss: a suite built to keep its runs by the launcher alone
        // says so.
        RunFacts{"PassingCaseKeptByTheLauncher", FDI_FAKE_SUITE_SUBREAPER,
                 "psyche_download_appends_pending_commune", "",
                 psyche_download("Some(0)", "72", "0", kKeptByTheLauncher), 0},
        // Every figure differs from every other: no stream's figure can stand
        // in for another's.
        RunFacts{"FloodedStderr", FDI_FAKE_SUITE, "psyche_download_appends_pending_commune", "flood_stderr=16777221",
                 {{"cli_path", FDI_FAKE_ZIB},
                  {"cli_arguments", "[\"live\", \"psyche-download\", \"{A}\"]"},
                  {"time_limit_ms", "10000"},
                  {"exit_code", "Some(0)"},
                  {"stopped_at_limit", "no"},
                  {"run_isolation", kOwnNamespace},
                  {"stdout_bytes_kept", "72"},
                  {"stdout_bytes_not_kept", "0"},
                  {"stderr_bytes_kept", "16777216"},
                  {"stderr_bytes_not_kept", "5"}},
                 0},
        RunFacts{"FailingCase", FDI_FAKE_SUITE, "psyche_download_appends_pending_commune", "exit=1,complain",
                 psyche_download("Some(1)", "72", "21"), 0},
        RunFacts{"StoppedWhileRunning", FDI_FAKE_SUITE, "stale_signoff_md_does_not_kill_fresh_live_start", "linger",
                 {{"cli_path", FDI_FAKE_ZIB},
                  {"cli_arguments", "[\"live\", \"start\", \"{A}\", \"--period\", \"60\"]"},
                  {"time_limit_ms", "3000"},
                  {"exit_code", "None"},
                  {"stopped_at_limit", "yes, while the CLI was running"},
                  {"run_isolation", kOwnNamespace},
                  {"stdout_bytes_kept", "{block size}"},
                  {"stdout_bytes_not_kept", "0"},
                  {"stderr_bytes_kept", "0"},
                  {"stderr_bytes_not_kept", "0"}},
                 3000},
        RunFacts{"StoppedAfterTheCliExited", FDI_FAKE_SUITE, "stale_signoff_md_does_not_kill_fresh_live_start",
                 "holder",
                 {{"cli_path", FDI_FAKE_ZIB},
                  {"cli_arguments", "[\"live\", \"start\", \"{A}\", \"--period\", \"60\"]"},
                  {"time_limit_ms", "3000"},
                  {"exit_code", "Some(0)"},
                  {"stopped_at_limit", "yes, after the CLI had exited (its output was still held open)"},
                  {"run_isolation", kOwnNamespace},
                  {"stdout_bytes_kept", "{block size}"},
                  {"stdout_bytes_not_kept", "0"},
                  {"stderr_bytes_kept", "0"},
                  {"stderr_bytes_not_kept", "0"}},
                 3000},
        RunFacts{"CliThatDoesNotExist", FDI_MISSING_CLI_SUITE, "psyche_download_appends_pending_commune", "",
                 {{"cli_path", FDI_MISSING_CLI},
                  {"cli_arguments", "[\"live\", \"psyche-download\", \"{A}\"]"},
                  {"time_limit_ms", "10000"},
                  {"cli_error", "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }"}},
                 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The command docs/reports.md gives to take a case's script out of a JSON
// report and run it, as written there, for the case named.
std::string documented_json_command(const std::string& case_name) {
  const std::string docs = read_utf8_file(std::filesystem::path(FDI_SOURCE_DIR) / "docs" / "reports.md");
  const std::size_t start = docs.find("`python3 -c ");
  const std::size_t end = start == std::string::npos ? start : docs.find('`', start + 1);
  if (end == std::string::npos) return {};
  std::string command = docs.substr(start + 1, end - start - 1);
  const std::string example = "scan_emits_file_drop_event";
  const std::size_t at = command.find(" " + example + " ");
  if (at == std::string::npos) return {};
  return command.replace(at + 1, example.size(), case_name);
}

// A failing case says how to run it again: its reproduce script, run by sh in
// a scratch directory against the same fake CLI, makes the same run with the
// same outcome. Both reports carry the same facts.
TEST(FailureFacts, AFailingCaseCanBeRunAgainFromEitherReport) {
  const std::string name = "psyche_download_appends_both_pending_when_both_exist";
  SuiteOptions options;
  options.fake_mode = "exit=3";
  std::map<std::string, std::string> by_format;
  for (const std::string format : {"json", "xml"}) {
    SCOPED_TRACE(format);
    const SuiteRun run =
        run_suite(FDI_FAKE_SUITE, {"--gtest_filter=file_drop_integration." + name, "--gtest_output=" + format + ":report"},
                  options);
    ASSERT_EQ(run.cli_runs.size(), 1u) << run.output;
    const TraceRecord& cli = run.cli_runs.front();
    auto tests = parse_report(run.report);
    const std::map<std::string, std::string>& properties = tests[name].properties;
    ASSERT_EQ(properties.count("reproduce"), 1u) << run.report;
    EXPECT_EQ(properties.at("cli_working_directory"), expand("{H}/work", cli));
    EXPECT_EQ(properties.at("cli_environment"),
              expand("HOME=\"{H}\"\nUSERPROFILE=\"{H}\"\nVOK_HOME=\"{H}/.vok\"\nVOK_TRAMPOLINE_GUARD=\"1\"\n", cli));
    // The fake consumes both drops and writes the context file.
    EXPECT_TRUE(properties.at("home_tree").ends_with("\"work\" directory\n\"work/.claude\" directory\n"))
        << properties.at("home_tree");
    EXPECT_NE(properties.at("home_tree").find(expand("\".vok/psyches/tracked/{A}.md\" file, ", cli)), std::string::npos)
        << properties.at("home_tree");
    EXPECT_EQ(properties.count("spool_state"), 0u);

    const SandboxHome scratch = make_unique_directory(temporary_directory());
    create_directory_tree(scratch.path() / "tmp");
    write_file(scratch.path() / "reproduce.sh", properties.at("reproduce"));
    CliInvocation sh;
    sh.program = "/bin/sh";
    sh.arguments = {(scratch.path() / "reproduce.sh").native()};
    sh.working_directory = scratch.path();
    sh.environment = {{"TMPDIR", (scratch.path() / "tmp").native()},
                      {"FAKE_ZIB_MODE", options.fake_mode},
                      {"FAKE_ZIB_TRACE", (scratch.path() / "trace").native()}};
    sh.time_limit = std::chrono::seconds(30);
    const CliOutcome again = run_cli(sh);
    EXPECT_EQ(again.exit_code, 3) << again.stderr_bytes;
    EXPECT_EQ(properties.at("exit_code"), "Some(3)");
    const auto runs = read_trace(scratch.path() / "trace");
    ASSERT_EQ(runs.size(), 1u);
    for (const char* key : {"argv0", "args", "drops", "stdin_read", "VOK_TRAMPOLINE_GUARD"}) {
      EXPECT_EQ(runs[0].at(key), cli.at(key)) << key;
    }
    EXPECT_EQ(runs[0].at("cwd"), runs[0].at("HOME") + "/work");
    EXPECT_NE(runs[0].at("HOME"), cli.at("HOME"));
    std::string script = properties.at("reproduce");
    for (auto at = script.find(agent_of(cli)); at != std::string::npos; at = script.find(agent_of(cli))) {
      script.replace(at, agent_of(cli).size(), "{A}");
    }
    by_format[format] = script;
    if (format == "json") {
      SCOPED_TRACE("the command docs/reports.md gives for a JSON report");
      write_file(scratch.path() / "report.json", run.report);
      const std::string command = documented_json_command(name);
      ASSERT_FALSE(command.empty());
      sh.arguments = {"-c", command};
      for (auto& [variable, value] : sh.environment) {
        if (variable == "FAKE_ZIB_TRACE") value = (scratch.path() / "trace_again").native();
      }
      const CliOutcome documented = run_cli(sh);
      EXPECT_EQ(documented.exit_code, 3) << command << "\n" << documented.stderr_bytes;
      EXPECT_EQ(read_utf8_file(scratch.path() / "again.sh"), properties.at("reproduce"));
      EXPECT_EQ(read_trace(scratch.path() / "trace_again").size(), 1u);
    }
  }
  EXPECT_EQ(by_format["json"], by_format["xml"]);
}

// A failing listener case says what its spool probe met; a passing one
// records none of the failure facts.
TEST(FailureFacts, AFailingListenerCaseSaysWhatTheSpoolProbeMet) {
  struct SpoolRow {
    const char* case_name;
    const char* fake_mode;
    const char* expected;  // null: the case passes
  };
  const SpoolRow rows[] = {
      {"scan_emits_file_drop_event", "spool=none", "no spool file"},
      {"scan_emits_file_drop_event", "spool=extra_rows,spool=no_kind",
       "read 5 rows: 3 undelivered text bodies, 2 skipped (not text or not UTF-8)"},
      {"signoff_listener_exits_zero", "spool=none", "no spool file"},
      {"signoff_listener_exits_zero", "", nullptr},
  };
  for (const SpoolRow& row : rows) {
    SCOPED_TRACE(std::string(row.case_name) + " " + row.fake_mode);
    SuiteOptions options;
    options.fake_mode = row.fake_mode;
    const SuiteRun run = run_suite(
        FDI_FAKE_SUITE, {"--gtest_filter=file_drop_integration." + std::string(row.case_name), "--gtest_output=json:report"},
        options);
    auto tests = parse_report(run.report);
    const auto& properties = tests[row.case_name].properties;
    if (row.expected == nullptr) {
      EXPECT_TRUE(tests[row.case_name].failures.empty()) << run.output;
      for (const char* key : {"reproduce", "cli_working_directory", "cli_environment", "home_tree", "spool_state"}) {
        EXPECT_EQ(properties.count(key), 0u) << key;
      }
    } else {
      ASSERT_EQ(properties.count("spool_state"), 1u) << run.report;
      EXPECT_EQ(properties.at("spool_state"), row.expected);
    }
  }
}

// SQLite's error texts carry names the CLI chose: the spool's state reaches
// both reports quoted, and both still parse strictly.
TEST(FailureFacts, ASpoolStateNamingControlBytesKeepsBothReportsWellFormed) {
  for (const std::string format : {"json", "xml"}) {
    SCOPED_TRACE(format);
    SuiteOptions options;
    options.fake_mode = "spool=hostile_schema";
    const SuiteRun run = run_suite(
        FDI_FAKE_SUITE, {"--gtest_filter=file_drop_integration.scan_emits_file_drop_event", "--gtest_output=" + format + ":report"},
        options);
    auto tests = parse_report(run.report);
    const auto& properties = tests["scan_emits_file_drop_event"].properties;
    ASSERT_EQ(properties.count("spool_state"), 1u) << run.report;
    EXPECT_EQ(properties.at("spool_state"),
              "could not read the messages table: \"malformed database schema (\\u{1b}\uFFFD\\u{7})\"");
  }
}

}  // namespace
}  // namespace fdi::test_support
