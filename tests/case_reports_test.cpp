// What a zib developer gets from a red ctest run: every case's CTest entry
// keeps a report of its own under `ctest -j`, never passes for having run
// nothing, and tools/failed_cases shows each failure's facts from those
// reports, safely, with a script that runs zib again.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>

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

// Kept by the launcher alone by default: CMake and CTest run the suite's
// binaries, which under LeakSanitizer look themselves up as /proc/<own id>,
// an id the host's /proc does not know inside a namespace of their own.
CliOutcome run(const std::string& program, std::vector<std::string> arguments,
               std::map<std::string, std::string> environment = {}, std::chrono::seconds limit = std::chrono::seconds(120),
               RunKeeping keeping = RunKeeping::subreaper) {
  CliInvocation invocation;
  invocation.program = program;
  invocation.arguments = std::move(arguments);
  invocation.environment = std::move(environment);
  invocation.time_limit = limit;
  invocation.keeping = keeping;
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

fs::path configured_entries(const fs::path& scratch, const std::vector<std::string>& more = {},
                            const std::string& suite = FDI_FAKE_SUITE) {
  const fs::path build = scratch / "build";
  std::vector<std::string> arguments = {"-S", FDI_SOURCE_DIR "/tests/case_entries", "-B", build.native(),
                                        "-DFDI_SOURCE_DIR=" FDI_SOURCE_DIR, "-DFDI_SUITE=" + suite,
                                        "-DFDI_CASE_ENTRY_FILE=" FDI_CASE_ENTRY};
  arguments.insert(arguments.end(), more.begin(), more.end());
  const CliOutcome configured = run(FDI_CMAKE, arguments);
  EXPECT_EQ(configured.exit_code, 0) << configured.stdout_bytes.view() << configured.stderr_bytes.view();
  return build;
}

std::size_t occurrences(std::string_view text, std::string_view what) {
  std::size_t count = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// What could turn CTest's verdict on the cases into another: text zib
// prints, GoogleTest's variables in the environment of ctest (where the
// cases are listed too). The fake suite's cases as CTest entries of a project
// of their own, made as the build makes the suite's (cmake/CaseEntries.cmake),
// run by `ctest -j 4`, then read by tools/failed_cases.
struct Hazard {
  const char* name;
  std::map<std::string, std::string> environment;
  std::string fake_mode;
  bool live_cases_fail;

  friend void PrintTo(const Hazard& row, std::ostream* out) { *out << row.name; }
};

class CaseEntries : public ::testing::TestWithParam<Hazard> {};

const std::string kFails = "exit=1,marker=wrong_id";

TEST_P(CaseEntries, GiveEachCaseItsOwnVerdictOnceAndTheReaderShowsIt) {
  const Hazard& row = GetParam();
  const SandboxHome scratch = make_unique_directory(temporary_directory());
  const fs::path build = configured_entries(scratch.path());

  std::map<std::string, std::string> environment = row.environment;
  environment["FAKE_ZIB_MODE"] = row.fake_mode;
  environment["TMPDIR"] = scratch.path().native();
  const CliOutcome tested = run(FDI_CTEST, {"--test-dir", build.native(), "-j", "4", "--output-on-failure"}, environment);
  const std::string_view said = tested.stdout_bytes.view();
  if (row.live_cases_fail) {
    EXPECT_NE(tested.exit_code, 0) << "every live case fails against this zib";
    EXPECT_NE(said.find(" tests passed, 5 tests failed out of 9\n"), std::string::npos) << said;
  } else {
    EXPECT_EQ(tested.exit_code, 0) << said;
    EXPECT_NE(said.find("100% tests passed, 0 tests failed out of 9\n"), std::string::npos) << said;
  }
  // The four deferred cases, and only they, are skipped; nothing ran twice.
  EXPECT_EQ(occurrences(said, "***Skipped"), 4u) << said;
  EXPECT_EQ(said.find("Repeating all tests"), std::string::npos) << said;

  // One report per case, named after it, holding that case alone.
  std::set<std::string> reported;
  for (const auto& entry : fs::directory_iterator(build / "case_reports")) {
    const std::string name = entry.path().filename().native();
    if (name.ends_with(".entry") || name == "reproduce") continue;
    ASSERT_TRUE(name.starts_with("file_drop_integration.") && name.ends_with(".xml")) << name;
    const std::string case_name = name.substr(22, name.size() - 22 - 4);
    const auto tests = parse_report(file_bytes(entry.path()));
    ASSERT_EQ(tests.size(), 1u) << name;
    EXPECT_EQ(tests.begin()->first, case_name) << name;
    const bool live = kLiveCases.contains(case_name);
    const bool failed = row.live_cases_fail && live;
    EXPECT_EQ(!tests.begin()->second.failures.empty(), failed) << name;
    // zib gets none of what the entry set aside: a name it took from the
    // suite's environment is in the report, with the rest it inherited.
    if (live) {
      const auto& properties = tests.begin()->second.properties;
      const std::string inherited =
          properties.contains("cli_inherited_names") ? properties.at("cli_inherited_names") : "";
      EXPECT_NE(inherited.find("\"PATH\""), std::string::npos) << name << " " << inherited;
      for (const auto& [variable, value] : row.environment) {
        EXPECT_EQ(inherited.find("\"" + variable + "\""), std::string::npos) << name << " " << inherited;
      }
    }
    // Its entry's record: how the case's run went, and how the suite ended.
    const fs::path record = build / "case_reports" / (name.substr(0, name.size() - 4) + ".entry");
    EXPECT_EQ(file_bytes(record), std::string("state=") + (!live ? "skipped" : failed ? "failed" : "passed") +
                                      "\nsuite=exited " + (failed ? "1" : "0") + "\n")
        << record;
    reported.insert(case_name);
  }
  EXPECT_EQ(reported.size(), kCases);

  const CliOutcome read = failed_cases({build.native()});
  EXPECT_EQ(read.exit_code, row.live_cases_fail ? 1 : 0) << read.stderr_bytes.view();
  const std::string_view shown = read.stdout_bytes.view();
  for (const std::string& case_name : kLiveCases) {
    // Failed with its message and facts, from this run's report.
    EXPECT_EQ(shown.find("FAILED file_drop_integration." + case_name + " (ran ") != std::string::npos,
              row.live_cases_fail)
        << case_name << shown;
    if (!row.live_cases_fail) continue;
    const fs::path script = build / "case_reports" / "reproduce" / (case_name + ".sh");
    EXPECT_NE(shown.find("  run it again:       sh " + script.native() + "\n"), std::string::npos) << shown;
    EXPECT_TRUE(file_bytes(script).starts_with("#!/bin/sh\n")) << script;
  }
  EXPECT_NE(shown.find(row.live_cases_fail ? "9 cases: 5 failed, 0 passed, 4 skipped; zib: " FDI_FAKE_ZIB "\n"
                                           : "9 cases: 0 failed, 5 passed, 4 skipped; zib: " FDI_FAKE_ZIB "\n"),
            std::string::npos)
      << shown;
}

INSTANTIATE_TEST_SUITE_P(
    , CaseEntries,
    ::testing::Values(
        Hazard{"NoVariables", {}, kFails, true},
        // Each entry is one case: a shard that filtered it out would make it
        // pass having run nothing.
        Hazard{"ShardVariables", {{"GTEST_TOTAL_SHARDS", "3"}, {"GTEST_SHARD_INDEX", "2"}}, kFails, true},
        // GoogleTest's own mark for a skipped test, printed by zib.
        Hazard{"SkipMarkOnStdout", {}, kFails + ",stdout_bytes=" + hex_of("[  SKIPPED ] x\n"), true},
        Hazard{"SkipMarkOnStderr", {}, kFails + ",stderr_bytes=" + hex_of("[  SKIPPED ] x\n"), true},
        Hazard{"SkipMarkInAQuotedValue", {}, kFails + ",stdout_bytes=" + hex_of("a \"[  SKIPPED ]\"\n[  SKIPPED ]"), true},
        // Near misses: a passing zib that prints such text still passes.
        Hazard{"WideSkipMarkWhilePassing", {}, "stdout_bytes=" + hex_of("[  SKIPPED  ] x\n"), false},
        Hazard{"SkipWordWhilePassing", {}, "stderr_bytes=" + hex_of("SKIPPED\n[  SKIPPED ]\n"), false},
        // Variables that choose, repeat, shuffle or stop the tests.
        Hazard{"RepeatNone", {{"GTEST_REPEAT", "0"}}, kFails, true},
        Hazard{"RepeatTwice", {{"GTEST_REPEAT", "2"}}, kFails, true},
        Hazard{"FilterWhenListedAndRun", {{"GTEST_FILTER", "file_drop_integration.wrapper_consume_happy_path"}}, kFails,
               true},
        Hazard{"BazelFilter", {{"TESTBRIDGE_TEST_ONLY", "*wrapper*"}}, kFails, true},
        Hazard{"Shuffle", {{"GTEST_SHUFFLE", "1"}, {"GTEST_RANDOM_SEED", "7"}}, kFails, true},
        Hazard{"FailFast", {{"GTEST_FAIL_FAST", "1"}}, kFails, true},
        // Else a failing case traps, and its report is never written.
        Hazard{"BreakOnFailure", {{"GTEST_BREAK_ON_FAILURE", "1"}}, kFails, true},
        // An ignored case stays skipped.
        Hazard{"AlsoRunDisabled", {{"GTEST_ALSO_RUN_DISABLED_TESTS", "1"}}, kFails, true},
        // Read by GoogleTest without changing a verdict here, and by Bazel's
        // test runner: set aside all the same, so zib never gets them.
        Hazard{"ColourAndBazelFiles",
               {{"GTEST_COLOR", "yes"}, {"XML_OUTPUT_FILE", "bazel.xml"}, {"TEST_PREMATURE_EXIT_FILE", "premature"}},
               kFails, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The reader shows each case's last run, whatever CTest's mode: not a
// failure list an earlier run left (plain ctest keeps LastTestsFailed.log,
// -T Test writes one with a stamp in its name), not a report from a run
// before a crash, and a case that ctest ended at its timeout as failed.
TEST(CaseEntriesAcrossCtestModes, TheReaderShowsTheLastRunOfEachCase) {
  const SandboxHome scratch = make_unique_directory(temporary_directory());
  // Kept by the launcher alone: from a PID namespace of its own, zib could not kill the suite.
  const fs::path build = configured_entries(scratch.path(), {"-DFDI_CASE_TIMEOUT=6"}, FDI_FAKE_SUITE_SUBREAPER);
  const std::string name = "file_drop_integration.scan_emits_file_drop_event";
  struct Step {
    std::vector<std::string> mode;  // ctest's
    const char* fake_mode;          // "hang" outlives ctest's 6 s; "kill_suite" kills the suite
    bool fails;
    const char* shown;
  };
  const Step steps[] = {
      {{}, "exit=1", true, "FAILED file_drop_integration.scan_emits_file_drop_event (ran "},
      {{"-T", "Test"}, "", false, "1 case: 0 failed, 1 passed, 0 skipped"},
      {{"-T", "Test"}, "kill_suite", true,
       "FAILED file_drop_integration.scan_emits_file_drop_event (no report from its last run; its entry failed: the "
       "suite killed by signal 9 (SIGKILL))"},
      {{}, "", false, "1 case: 0 failed, 1 passed, 0 skipped"},
      // Stopped by its entry 2 s before ctest's timeout, it ends what zib
      // left and removes its home.
      {{}, "hang", true,
       "FAILED file_drop_integration.scan_emits_file_drop_event (no report from its last run; its entry failed: the "
       "suite stopped at the entry's limit of 4000 ms, then killed by signal 15 (SIGTERM))"},
      {{"-T", "Test", "--repeat", "until-pass:2"}, "", false, "1 case: 0 failed, 1 passed, 0 skipped"},
      // A dashboard's test step, offline: no dashboard is needed to run it,
      // only to submit, which ExperimentalTest does not.
      {{"-D", "ExperimentalTest"}, "exit=1", true, "FAILED file_drop_integration.scan_emits_file_drop_event (ran "},
      {{"-D", "ExperimentalTest"}, "", false, "1 case: 0 failed, 1 passed, 0 skipped"},
  };
  for (const Step& step : steps) {
    std::string mode;
    for (const std::string& word : step.mode) mode += " " + word;
    SCOPED_TRACE(std::string("zib: ") + step.fake_mode + ", ctest" + mode);
    std::vector<std::string> arguments = {"--test-dir", build.native(), "-R", "scan_emits"};
    arguments.insert(arguments.end(), step.mode.begin(), step.mode.end());
    // ctest in the host's PID namespace too: zib kills the suite by the id the host gives it.
    const CliOutcome tested =
        run(FDI_CTEST, arguments, {{"FAKE_ZIB_MODE", step.fake_mode}, {"TMPDIR", scratch.path().native()}},
            std::chrono::seconds(120), RunKeeping::subreaper);
    EXPECT_EQ(tested.exit_code != 0, step.fails) << tested.stdout_bytes.view();
    const CliOutcome read = failed_cases({build.native()});
    EXPECT_EQ(read.exit_code, step.fails ? 1 : 0) << read.stdout_bytes.view() << read.stderr_bytes.view();
    const std::string_view shown = read.stdout_bytes.view();
    EXPECT_NE(shown.find(step.shown), std::string::npos) << shown;
    EXPECT_NE(shown.find(step.fails ? "1 case: 1 failed, 0 passed, 0 skipped" : "1 case: 0 failed, 1 passed"),
              std::string::npos)
        << shown;
    // Whatever ended it, the suite removed its home (a SIGKILLed suite's is
    // the next suite's to remove).
    if (std::string_view(step.fake_mode) == "kill_suite") continue;
    for (const auto& entry : fs::directory_iterator(scratch.path())) {
      EXPECT_FALSE(entry.path().filename().native().starts_with(".tmp")) << entry.path();
    }
  }
}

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
        // Failing, and held for its whole limit by what zib left behind:
        // shown stopped after zib exited, not while it ran.
        Failure{"OutputHeldOpenWhileFailing", FDI_FAKE_SUITE, "stale_signoff_md_does_not_kill_fresh_live_start",
                "holder,keep=signoff", 1,
                {"FAILED file_drop_integration.stale_signoff_md_does_not_kill_fresh_live_start (ran ",
                 "  run:                stopped at its 3000 ms limit: after the CLI had exited (its output was still "
                 "held open)\n",
                 "  exit code:          Some(0)\n"}},
        Failure{"NoSpool", FDI_FAKE_SUITE, "scan_emits_file_drop_event", "spool=none", 1,
                {"  spool:              no spool file\n", "  run:                ended by itself within its 15000 ms limit\n",
                 "  exit code:          Some(0)\n", "  home, when it failed:\n    ", "\n  inherited:          [\""}},
        Failure{"SpoolRowsWithoutTheMarker", FDI_FAKE_SUITE, "scan_emits_file_drop_event", "spool=no_type", 1,
                {"  spool:              ", "\n  directory:          ", "\n  environment:\n    HOME=\""}},
        // zib wrote its event and never committed: the spool's state says
        // what SQLite set aside, the reason for the 0 rows.
        Failure{"UncommittedUnderAHotJournal", FDI_FAKE_SUITE, "scan_emits_file_drop_event", "spool=hot_journal", 1,
                {"  spool:              read 0 rows: ", "; uncommitted writes set aside: a hot journal was rolled back\n"}},
        Failure{"UncommittedInTheLog", FDI_FAKE_SUITE, "scan_emits_file_drop_event", "spool=uncommitted_log", 1,
                {"  spool:              read 0 rows: ", "; uncommitted writes set aside: ", " log frames past the last commit\n"}},
        Failure{"NoCli", FDI_MISSING_CLI_SUITE, "psyche_download_appends_pending_commune", "", 1,
                {"  zib:                " FDI_MISSING_CLI "\n", "  could not run:      "}},
        // A right-to-left override and a C1 control in zib's output reach
        // the report; the reader shows them escaped.
        Failure{"BidiAndC1InTheOutput", FDI_FAKE_SUITE, "psyche_download_appends_pending_commune",
                "exit=1,stdout_bytes=e280ae41c29b42", 1, {"\\u{202e}A\\u{9b}B"}},
        // Noncharacters are well-formed UTF-8 but no XML can carry them; a
        // lone surrogate's encoding is not UTF-8 at all. The report parses,
        // and the reader shows them.
        Failure{"NoncharactersAndASurrogateInTheOutput", FDI_FAKE_SUITE, "psyche_download_appends_pending_commune",
                "exit=1,stdout_bytes=efbfbe41efbfbf42f09fbfbe43eda08044", 1,
                {"\\u{fffe}A\\u{ffff}B\\u{1fffe}C\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd" "D"}}),
    [](const auto& info) { return std::string(info.param.name); });

// zib's developer sees which variables zib took from the suite's
// environment, never their values, which may be secrets.
TEST(FailedCasesInherited, NamesShownValuesNever) {
  const SandboxHome scratch = make_unique_directory(temporary_directory());
  const fs::path report = scratch.path() / "reports" / "report.xml";
  const std::string secret = "marker-6d1f0c9e";
  run(FDI_FAKE_SUITE,
      {"--gtest_filter=file_drop_integration.psyche_download_appends_pending_commune", "--gtest_output=xml:" + report.native()},
      {{"FAKE_ZIB_MODE", "exit=1"}, {"TMPDIR", scratch.path().native()}, {"FDI_INHERITED_PROBE", secret}});
  const std::string written = file_bytes(report);
  EXPECT_NE(written.find("&quot;FDI_INHERITED_PROBE&quot;"), std::string::npos) << written;
  EXPECT_EQ(written.find(secret), std::string::npos) << written;
  const CliOutcome read = failed_cases({report.native()});
  EXPECT_EQ(read.exit_code, 1);
  const std::string_view shown = read.stdout_bytes.view();
  const auto line = shown.find("\n  inherited:          [");
  ASSERT_NE(line, std::string::npos) << shown;
  EXPECT_NE(shown.substr(line, shown.find('\n', line + 1) - line).find("\"FDI_INHERITED_PROBE\""), std::string::npos)
      << shown;
  EXPECT_EQ(shown.find(secret), std::string::npos) << shown;
  for (const auto& entry : fs::recursive_directory_iterator(scratch.path() / "reports")) {
    if (entry.is_regular_file()) {
      EXPECT_EQ(file_bytes(entry.path()).find(secret), std::string::npos) << entry.path();
    }
  }
}

// A report cut short (a full disk, a killed writer) is shown with what could
// be read of it: the case and its message, never as a missing report.
TEST(FailedCasesInput, AReportThatDoesNotParseShowsWhatCouldBeRead) {
  const SandboxHome scratch = make_unique_directory(temporary_directory());
  write_file(scratch.path() / "cut.xml",
             "<testsuites><testsuite name=\"file_drop_integration\"><testcase name=\"scan_emits_file_drop_event\" "
             "status=\"run\"><failure message=\"got code=Some(1) &amp; more\" type=\"\"><![CDATA[got");
  const CliOutcome read = failed_cases({(scratch.path() / "cut.xml").native()});
  EXPECT_EQ(read.exit_code, 2);
  const std::string_view shown = read.stdout_bytes.view();
  EXPECT_NE(shown.find("FAILED scan_emits_file_drop_event (its report " + (scratch.path() / "cut.xml").native() +
                       " cannot be parsed: "),
            std::string::npos)
      << shown;
  EXPECT_NE(shown.find("\n  got code=Some(1) & more\n"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("no report"), std::string::npos) << shown;
}

// An entry that CTest killed at its timeout (or that was killed with ctest)
// leaves its record saying the run is under way: failed, with or without a
// report, however the report reads.
TEST(FailedCasesInput, AnEntryThatNeverFinishedIsShownFailed) {
  const SandboxHome scratch = make_unique_directory(temporary_directory());
  const fs::path reports = scratch.path() / "case_reports";
  create_directory_tree(reports);
  write_file(reports / "file_drop_integration.a.entry", "state=running\n");
  write_file(reports / "file_drop_integration.b.entry", "state=running\n");
  write_file(reports / "file_drop_integration.b.xml",
             "<testsuites><testsuite name=\"file_drop_integration\"><testcase name=\"b\" status=\"run\" "
             "result=\"completed\"/></testsuite></testsuites>");
  write_file(reports / "file_drop_integration.c.entry", "state=passed\nsuite=exited 0\n");
  write_file(reports / "file_drop_integration.c.xml",
             "<testsuites><testsuite name=\"file_drop_integration\"><testcase name=\"c\" status=\"run\" "
             "result=\"completed\"/></testsuite></testsuites>");
  const CliOutcome read = failed_cases({reports.native()});
  EXPECT_EQ(read.exit_code, 1) << read.stderr_bytes.view();
  const std::string_view shown = read.stdout_bytes.view();
  EXPECT_NE(shown.find("FAILED file_drop_integration.a (no report from its last run; its entry never finished: "
                       "ctest's timeout, or ctest itself was ended)\n"),
            std::string::npos)
      << shown;
  EXPECT_NE(shown.find("FAILED file_drop_integration.b (its entry never finished: ctest's timeout, or ctest itself "
                       "was ended; its report says it passed)\n"),
            std::string::npos)
      << shown;
  EXPECT_NE(shown.find("3 cases: 2 failed, 1 passed, 0 skipped"), std::string::npos) << shown;
}

// A report of one case with the given attributes of its testcase and, when
// failing, one failure; the properties as GoogleTest writes them.
std::string report_of_one_case(const std::string& testcase_attributes, bool failing,
                               const std::vector<std::pair<std::string, std::string>>& properties) {
  std::string xml = "<testsuites timestamp=\"1999-09-09T09:09:09.999\"><testsuite name=\"file_drop_integration\">"
                    "<testcase " + testcase_attributes + " status=\"run\" result=\"completed\">";
  if (failing) xml += "<failure message=\"it failed\" type=\"\"><![CDATA[it failed]]></failure>";
  xml += "<properties>";
  for (const auto& [name, value] : properties) {
    std::string escaped;
    for (const char c : value) escaped += c == '\n' ? std::string("&#10;") : c == '"' ? std::string("&quot;") : std::string(1, c);
    xml += "<property name=\"" + name + "\" value=\"" + escaped + "\"/>";
  }
  return xml + "</properties></testcase></testsuite></testsuites>";
}

// What the home held is shown up to its 60th line; past that the rest is
// counted, and left to the report.
TEST(FailedCasesInput, ShowsTheHomesFirstSixtyLinesAndCountsTheRest) {
  for (const int lines : {59, 60, 61, 62}) {
    SCOPED_TRACE(lines);
    const SandboxHome scratch = make_unique_directory(temporary_directory());
    std::string tree;
    for (int i = 0; i < lines; ++i) tree += "\"f" + std::to_string(100 + i) + "\" file, 0 bytes\n";
    write_file(scratch.path() / "report.xml",
               report_of_one_case("name=\"scan_emits_file_drop_event\"", true, {{"home_tree", tree}}));
    const CliOutcome read = failed_cases({(scratch.path() / "report.xml").native()});
    EXPECT_EQ(read.exit_code, 1) << read.stderr_bytes.view();
    const std::string_view shown = read.stdout_bytes.view();
    const auto from = shown.find("  home, when it failed:\n");
    ASSERT_NE(from, std::string::npos) << shown;
    std::string expected = "  home, when it failed:\n";
    for (int i = 0; i < std::min(lines, 60); ++i) expected += "    \"f" + std::to_string(100 + i) + "\" file, 0 bytes\n";
    if (lines > 60) expected += "    (" + std::to_string(lines - 60) + " more lines in the report)\n";
    expected += "\n";
    EXPECT_EQ(shown.substr(from, expected.size() + 1), expected + "1") << shown;
  }
}

// The summary names every zib the cases ran, each once, in the order met.
TEST(FailedCasesInput, TheSummaryNamesEachZibOnce) {
  const SandboxHome scratch = make_unique_directory(temporary_directory());
  const std::pair<const char*, const char*> reports[] = {
      {"a.xml", "/opt/one/zib"}, {"b.xml", "/opt/two/zib"}, {"c.xml", "/opt/one/zib"}};
  for (const auto& [file, zib] : reports) {
    write_file(scratch.path() / file,
               report_of_one_case(std::string("name=\"") + file + "\"", false, {{"cli_path", zib}}));
  }
  const CliOutcome read = failed_cases({scratch.path().native()});
  EXPECT_EQ(read.exit_code, 0) << read.stderr_bytes.view();
  EXPECT_EQ(read.stdout_bytes.view(), "3 cases: 0 failed, 3 passed, 0 skipped; zib: /opt/one/zib, /opt/two/zib\n");
}

// The failed case's line says when its run was (a report an earlier run left
// keeps its time), and the command that runs its script again is one a
// shell takes as it is, whatever the folder's name holds.
TEST(FailedCasesInput, SaysWhenTheCaseRanAndQuotesTheCommandForAShell) {
  const SandboxHome scratch = make_unique_directory(temporary_directory());
  const fs::path folder = scratch.path() / "it's \"odd\" $HOME dir";
  create_directory_tree(folder);
  const std::string script = "#!/bin/sh\necho 'again'\n";
  write_file(folder / "report.xml",
             report_of_one_case("name=\"scan_emits_file_drop_event\" timestamp=\"2001-02-03T04:05:06.789\"", true,
                                {{"reproduce", script}}));
  const CliOutcome read = failed_cases({(folder / "report.xml").native()});
  EXPECT_EQ(read.exit_code, 1) << read.stderr_bytes.view();
  const std::string_view shown = read.stdout_bytes.view();
  EXPECT_NE(shown.find("FAILED file_drop_integration.scan_emits_file_drop_event (ran 2001-02-03T04:05:06.789, report " +
                       (folder / "report.xml").native() + ")\n"),
            std::string::npos)
      << shown;
  const fs::path written = folder / "reproduce" / "scan_emits_file_drop_event.sh";
  EXPECT_EQ(file_bytes(written), script);
  const std::string_view label = "  run it again:       sh ";
  const auto at = shown.find(label);
  ASSERT_NE(at, std::string::npos) << shown;
  const std::string_view command = shown.substr(at + label.size(), shown.find('\n', at) - at - label.size());
  // The shell's own reading of the words after "sh": one word, the path.
  const CliOutcome words = run("/bin/sh", {"-c", "for word in " + std::string(command) + "; do printf '<%s>' \"$word\"; done"});
  EXPECT_EQ(words.stdout_bytes.view(), "<" + written.native() + ">") << command;
}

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

// A failing case's script plants what the suite planted, in the order it
// planted it (each noted as it was made): the host files in the README's
// order, then work/ and work/.claude/, then the drops, commune first.
TEST(FailingCaseScript, PlantsInTheSuitesOrder) {
  const SuiteOptions options{.fake_mode = "exit=1"};
  const SuiteRun run = run_suite(FDI_FAKE_SUITE,
                                 {"--gtest_filter=file_drop_integration.psyche_download_appends_*:"
                                  "file_drop_integration.scan_emits_file_drop_event",
                                  "--gtest_output=json:report"},
                                 options);
  const std::vector<std::string> host = {"/.claude/plugins", "/.claude/settings.json", "/.claude/LIVE_AGENT_IDS.json",
                                         "/work", "/work/.claude"};
  const std::map<std::string, std::vector<std::string>> drops = {
      {"psyche_download_appends_both_pending_when_both_exist",
       {"/work/.claude/<agent>-commune.md", "/work/.claude", "/work/.claude/<agent>-signoff.md"}},
      {"psyche_download_appends_pending_commune", {"/work/.claude/<agent>-commune.md"}},
      {"scan_emits_file_drop_event", {"/work/.claude/<agent>-commune.md"}},
  };
  auto tests = parse_report(run.report);
  ASSERT_EQ(tests.size(), drops.size()) << run.output;
  const std::regex plant(R"((?:mkdir -p|printf -- .*>) "\$home"'([^']*)')");
  const std::regex agent("/[^/]*-(commune|signoff)\\.md$");
  for (const auto& [name, dropped] : drops) {
    SCOPED_TRACE(name);
    std::vector<std::string> planted;
    std::istringstream script(tests[name].properties["reproduce"]);
    for (std::string line; std::getline(script, line);) {
      std::smatch match;
      if (std::regex_match(line, match, plant)) planted.push_back(std::regex_replace(match[1].str(), agent, "/<agent>-$1.md"));
    }
    std::vector<std::string> expected = host;
    expected.insert(expected.end(), dropped.begin(), dropped.end());
    EXPECT_EQ(planted, expected) << tests[name].properties["reproduce"];
  }
}

}  // namespace
}  // namespace fdi::test_support
