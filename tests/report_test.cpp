// The suite's reports, read back with strict standard parsers: failure texts
// exactly as the console shows them, and what each run of the CLI did.
#include <gtest/gtest.h>

#include "tests/suite_runs.h"

namespace fdi::test_support {
namespace {

const std::string kCase = "psyche_download_appends_pending_commune";

struct Payload {
  const char* name;
  const char* hex;  // printed by the fake CLI after its output, so the failure shows it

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

TEST_P(ReportPayloads, JsonGivesEachFailureTextExactlyAsTheConsole) {
  const auto [console, reported] = console_and_report("json");
  EXPECT_EQ(reported, console);
}

// XML 1.0 cannot carry control characters other than tab, line feed and
// carriage return; GoogleTest leaves them out. All else must come through.
TEST_P(ReportPayloads, XmlGivesItAsFarAsXmlCan) {
  auto [console, reported] = console_and_report("xml");
  std::erase_if(console, [](char c) { return static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r'; });
  EXPECT_EQ(reported, console);
}

INSTANTIATE_TEST_SUITE_P(
    Suite, ReportPayloads,
    ::testing::Values(Payload{"Ascii", "706c61696e"}, Payload{"AccentEmojiAndDash", "c3a9f09f9880e28094"},
                      Payload{"Escape", "1b"}, Payload{"CarriageReturn", "0d"}, Payload{"Nul", "00"},
                      Payload{"LoneFF", "ff"}, Payload{"Backslash", "5c"}, Payload{"DoubleQuote", "22"}),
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
  if (properties.count("duration_ms") != 0) {
    EXPECT_GE(std::stol(properties["duration_ms"]), param.min_duration_ms);
    properties.erase("duration_ms");
  } else {
    EXPECT_EQ(param.properties.count("exit_code"), 0u) << "a run with an outcome has a duration";
  }
  EXPECT_EQ(properties, expected);
}

std::map<std::string, std::string> psyche_download(std::string exit_code, std::string stdout_kept,
                                                    std::string stderr_kept) {
  return {{"cli_path", FDI_FAKE_ZIB},
          {"cli_arguments", "[\"live\", \"psyche-download\", \"{A}\"]"},
          {"time_limit_ms", "10000"},
          {"exit_code", exit_code},
          {"stopped_at_limit", "no"},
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
        RunFacts{"FailingCase", FDI_FAKE_SUITE, "psyche_download_appends_pending_commune", "exit=1,complain",
                 psyche_download("Some(1)", "72", "21"), 0},
        RunFacts{"StoppedWhileRunning", FDI_FAKE_SUITE, "stale_signoff_md_does_not_kill_fresh_live_start", "linger",
                 {{"cli_path", FDI_FAKE_ZIB},
                  {"cli_arguments", "[\"live\", \"start\", \"{A}\", \"--period\", \"60\"]"},
                  {"time_limit_ms", "3000"},
                  {"exit_code", "None"},
                  {"stopped_at_limit", "yes, while the CLI was running"},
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

}  // namespace
}  // namespace fdi::test_support
