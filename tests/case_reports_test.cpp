// What a zib developer gets from a red ctest run: every case's CTest entry
// keeps a report of its own under `ctest -j`, never passes for having run
// nothing, and tools/failed_cases shows each failure's facts from those
// reports, safely, with a script that runs zib again.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "support/home/file_system.h"
#include "support/home/sandbox_home.h"
#include "support/run/run_cli.h"
#include "tests/suite_runs.h"

namespace fdi::test_support {
namespace {

namespace fs = std::filesystem;

const std::set<std::string> kLiveCases = {
    "psyche_download_appends_both_pending_when_both_exist", "psyche_download_appends_pending_commune",
    "scan_emits_file_drop_event", "signoff_listener_exits_zero", "stale_signoff_md_does_not_kill_fresh_live_start"};
constexpr std::size_t kCases = 9;

CliOutcome run(const std::string& program, std::vector<std::string> arguments,
               std::map<std::string, std::string> environment = {}, std::chrono::seconds limit = std::chrono::seconds(120)) {
  CliInvocation invocation;
  invocation.program = program;
  invocation.arguments = std::move(arguments);
  invocation.environment = std::move(environment);
  invocation.time_limit = limit;
  return run_cli(invocation);
}

// tools/failed_cases over the paths: its exit code and what it printed.
CliOutcome failed_cases(const std::vector<std::string>& paths) {
  std::vector<std::string> arguments = {FDI_SOURCE_DIR "/tools/failed_cases"};
  arguments.insert(arguments.end(), paths.begin(), paths.end());
  return run(FDI_PYTHON, arguments);
}

// Neither a control character (but newline) nor a bidirectional control:
// nothing that can move the cursor, retitle a window or reverse a line.
bool safe_for_a_terminal(std::string_view text) {
  for (const char* bidi : {"\xd8\x9c", "\xe2\x80\x8e", "\xe2\x80\x8f", "\xe2\x80\xaa", "\xe2\x80\xab", "\xe2\x80\xac",
                           "\xe2\x80\xad", "\xe2\x80\xae", "\xe2\x81\xa6", "\xe2\x81\xa7", "\xe2\x81\xa8", "\xe2\x81\xa9"}) {
    if (text.find(bidi) != std::string_view::npos) return false;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte < 0x20 && byte != '\n') || byte == 0x7F) return false;
    if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) return false;
  }
  return true;
}

// The fake suite's cases as CTest entries of a project of their own, made as
// the build makes the suite's (cmake/CaseEntries.cmake), then run by
// `ctest -j 4` with every live case failing.
struct ShardVariables {
  const char* name;
  std::map<std::string, std::string> environment;

  friend void PrintTo(const ShardVariables& row, std::ostream* out) { *out << row.name; }
};

class CaseEntries : public ::testing::TestWithParam<ShardVariables> {};

TEST_P(CaseEntries, KeepAReportPerCaseUnderCtestAndTheReaderShowsEveryFailure) {
  const SandboxHome scratch = make_unique_directory(temporary_directory());
  const fs::path build = scratch.path() / "build";
  const CliOutcome configured = run(FDI_CMAKE, {"-S", FDI_SOURCE_DIR "/tests/case_entries", "-B", build.native(),
                                                "-DFDI_SOURCE_DIR=" FDI_SOURCE_DIR, "-DFDI_SUITE=" FDI_FAKE_SUITE});
  ASSERT_EQ(configured.exit_code, 0) << configured.stdout_bytes.view() << configured.stderr_bytes.view();

  std::map<std::string, std::string> environment = GetParam().environment;
  environment["FAKE_ZIB_MODE"] = "exit=1,marker=wrong_id";
  environment["TMPDIR"] = scratch.path().native();
  const CliOutcome tested = run(FDI_CTEST, {"--test-dir", build.native(), "-j", "4"}, environment);
  EXPECT_NE(tested.exit_code, 0) << "every live case fails against this zib";
  EXPECT_NE(tested.stdout_bytes.view().find(" tests passed, 5 tests failed out of 9\n"), std::string::npos)
      << tested.stdout_bytes.view();

  // One report per case, named after it, holding that case alone.
  std::set<std::string> reported;
  for (const auto& entry : fs::directory_iterator(build / "case_reports")) {
    const std::string name = entry.path().filename().native();
    ASSERT_TRUE(name.starts_with("file_drop_integration.") && name.ends_with(".xml")) << name;
    const std::string case_name = name.substr(22, name.size() - 22 - 4);
    const auto tests = parse_report(file_bytes(entry.path()));
    ASSERT_EQ(tests.size(), 1u) << name;
    EXPECT_EQ(tests.begin()->first, case_name) << name;
    EXPECT_EQ(!tests.begin()->second.failures.empty(), kLiveCases.contains(case_name)) << name;
    reported.insert(case_name);
  }
  EXPECT_EQ(reported.size(), kCases);

  const CliOutcome read = failed_cases({build.native()});
  EXPECT_EQ(read.exit_code, 1) << read.stderr_bytes.view();
  const std::string_view shown = read.stdout_bytes.view();
  for (const std::string& case_name : kLiveCases) {
    EXPECT_NE(shown.find("FAILED file_drop_integration." + case_name + " "), std::string::npos) << case_name << shown;
    const fs::path script = build / "case_reports" / "reproduce" / (case_name + ".sh");
    EXPECT_NE(shown.find("  run it again:       sh " + script.native() + "\n"), std::string::npos) << shown;
    EXPECT_TRUE(file_bytes(script).starts_with("#!/bin/sh\n")) << script;
  }
  EXPECT_NE(shown.find("9 cases: 5 failed, 0 passed, 4 skipped; zib: " FDI_FAKE_ZIB "\n"), std::string::npos) << shown;
}

// A case that ctest ends at its timeout writes no report: the reader takes
// ctest's own list of failures from its last run, and does not take the
// case's report from an earlier, passing run for this one; once a later run
// passes, ctest's list of the earlier failure is not taken either.
TEST(CaseEntriesEndedByCtest, AreShownFailedWhateverAnEarlierReportSays) {
  const SandboxHome scratch = make_unique_directory(temporary_directory());
  const fs::path build = scratch.path() / "build";
  const CliOutcome configured =
      run(FDI_CMAKE, {"-S", FDI_SOURCE_DIR "/tests/case_entries", "-B", build.native(), "-DFDI_SOURCE_DIR=" FDI_SOURCE_DIR,
                      "-DFDI_SUITE=" FDI_FAKE_SUITE, "-DFDI_CASE_TIMEOUT=3"});
  ASSERT_EQ(configured.exit_code, 0) << configured.stdout_bytes.view() << configured.stderr_bytes.view();
  const std::string name = "file_drop_integration.scan_emits_file_drop_event";
  const auto ctest = [&](const std::string& mode) {
    return run(FDI_CTEST, {"--test-dir", build.native(), "-R", "scan_emits"},
               {{"FAKE_ZIB_MODE", mode}, {"TMPDIR", scratch.path().native()}});
  };
  struct Step {
    const char* fake_mode;  // "hang" outlives ctest's 3 s
    int ctest_failed;
    int reader_exit;
    const char* summary;
  };
  for (const Step& step : {Step{"", 0, 0, "1 case: 0 failed, 1 passed, 0 skipped"},
                           Step{"hang", 1, 1, "1 case: 1 failed, 0 passed, 0 skipped"},
                           Step{"", 0, 0, "1 case: 0 failed, 1 passed, 0 skipped"}}) {
    SCOPED_TRACE(std::string("zib: ") + step.fake_mode);
    const CliOutcome tested = ctest(step.fake_mode);
    EXPECT_EQ(tested.exit_code != 0, step.ctest_failed == 1) << tested.stdout_bytes.view();
    const CliOutcome read = failed_cases({build.native()});
    EXPECT_EQ(read.exit_code, step.reader_exit) << read.stdout_bytes.view() << read.stderr_bytes.view();
    const std::string_view shown = read.stdout_bytes.view();
    EXPECT_NE(shown.find(step.summary), std::string::npos) << shown;
    EXPECT_EQ(shown.find("FAILED " + name + " (ctest's last run; no report of it from that run") != std::string::npos,
              step.reader_exit == 1)
        << shown;
  }
}

INSTANTIATE_TEST_SUITE_P(
    , CaseEntries,
    ::testing::Values(ShardVariables{"NoShardVariables", {}},
                      // Each entry is one case: a shard that filtered it out
                      // would make it pass having run nothing.
                      ShardVariables{"ShardVariablesInTheEnvironment",
                                     {{"GTEST_TOTAL_SHARDS", "3"}, {"GTEST_SHARD_INDEX", "2"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// One failing run of a fake suite case, and what the reader must show of it.
struct Failure {
  const char* name;
  const char* suite;
  const char* case_name;
  const char* fake_mode;
  int reader_exit;
  std::vector<std::string> shown;  // each found in what the reader prints

  friend void PrintTo(const Failure& row, std::ostream* out) { *out << row.name; }
};

class FailedCases : public ::testing::TestWithParam<Failure> {};

TEST_P(FailedCases, ShowsTheFactsOfTheRunSafely) {
  const Failure& row = GetParam();
  const SandboxHome scratch = make_unique_directory(temporary_directory());
  const fs::path report = scratch.path() / "reports" / "report.xml";
  run(row.suite, {std::string("--gtest_filter=file_drop_integration.") + row.case_name, "--gtest_output=xml:" + report.native()},
      {{"FAKE_ZIB_MODE", row.fake_mode}, {"TMPDIR", scratch.path().native()}});
  ASSERT_TRUE(fs::exists(report));

  const CliOutcome read = failed_cases({report.native()});
  EXPECT_EQ(read.exit_code, row.reader_exit) << read.stderr_bytes.view();
  const std::string_view shown = read.stdout_bytes.view();
  EXPECT_TRUE(safe_for_a_terminal(shown)) << testing::PrintToString(std::string(shown));
  EXPECT_TRUE(safe_for_a_terminal(read.stderr_bytes.view())) << testing::PrintToString(std::string(read.stderr_bytes.view()));
  for (const std::string& fact : row.shown) EXPECT_NE(shown.find(fact), std::string::npos) << fact << " in\n" << shown;
  const fs::path script = scratch.path() / "reports" / "reproduce" / (std::string(row.case_name) + ".sh");
  EXPECT_EQ(fs::exists(script), row.reader_exit == 1);
  if (row.reader_exit == 1) {
    EXPECT_NE(shown.find("  run it again:       sh " + script.native() + "\n"), std::string::npos) << shown;
  }
}

INSTANTIATE_TEST_SUITE_P(
    , FailedCases,
    ::testing::Values(
        Failure{"StoppedAtItsLimit", FDI_FAKE_SUITE, "stale_signoff_md_does_not_kill_fresh_live_start", "hang", 1,
                {"FAILED file_drop_integration.stale_signoff_md_does_not_kill_fresh_live_start (ran ",
                 "  run:                stopped at its 3000 ms limit: while the CLI was running\n",
                 "  zib:                " FDI_FAKE_ZIB "\n", "  exit code:          None\n"}},
        // Passing, yet held for its whole limit by what zib left behind.
        Failure{"OutputHeldOpenWhilePassing", FDI_FAKE_SUITE, "stale_signoff_md_does_not_kill_fresh_live_start",
                "holder", 0,
                {"WARNING file_drop_integration.stale_signoff_md_does_not_kill_fresh_live_start passed, but its run "
                 "was stopped at its 3000 ms limit: zib had exited, and what it left held its output open\n",
                 "1 case: 0 failed, 1 passed, 0 skipped; zib: " FDI_FAKE_ZIB "\n"}},
        Failure{"NoSpool", FDI_FAKE_SUITE, "scan_emits_file_drop_event", "spool=none", 1,
                {"  spool:              no spool file\n", "  run:                ended by itself within its 15000 ms limit\n",
                 "  exit code:          Some(0)\n"}},
        Failure{"SpoolRowsWithoutTheMarker", FDI_FAKE_SUITE, "scan_emits_file_drop_event", "spool=no_type", 1,
                {"  spool:              ", "\n  directory:          ", "\n  environment:\n    HOME=\""}},
        Failure{"NoCli", FDI_MISSING_CLI_SUITE, "psyche_download_appends_pending_commune", "", 1,
                {"  zib:                " FDI_MISSING_CLI "\n", "  could not run:      "}},
        // A right-to-left override and a C1 control in zib's output reach
        // the report; the reader shows them escaped.
        Failure{"BidiAndC1InTheOutput", FDI_FAKE_SUITE, "psyche_download_appends_pending_commune",
                "exit=1,stdout_bytes=e280ae41c29b42", 1, {"\\u{202e}A\\u{9b}B"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Nothing to read is an error of its own, not a pass.
TEST(FailedCasesInput, NoReportIsAnErrorAndAnUnreadableOneToo) {
  const SandboxHome scratch = make_unique_directory(temporary_directory());
  create_directory_tree(scratch.path() / "empty");
  write_file(scratch.path() / "broken.xml", "<testsuites><testsuite name=\"s\">");
  for (const fs::path& path : {scratch.path() / "empty", scratch.path() / "missing", scratch.path() / "broken.xml"}) {
    const CliOutcome read = failed_cases({path.native()});
    EXPECT_EQ(read.exit_code, 2) << path;
    EXPECT_NE(read.stderr_bytes.view().find("failed_cases: "), std::string::npos) << path;
  }
}

}  // namespace
}  // namespace fdi::test_support
