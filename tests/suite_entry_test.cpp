// The suite's entry: the case table as the harness sees it, ignored cases,
// and failures that stay with their own case.
#include <gtest/gtest.h>

#include <fstream>

#include "support/text/text_search.h"
#include "tests/suite_runs.h"

namespace fdi::test_support {
namespace {

struct IgnoredCase {
  std::string name;
  std::string reason;
};

const std::vector<IgnoredCase> kIgnored = {
    {"wrapper_consume_happy_path",
     "HARNESS GAP: requires WrapperState test-double + stub claude bin; tuple contract locked by Plan 02 "
     "file_drop_handler_tests (unit)"},
    {"wrapper_kind_validation_rejects_rogue_kind",
     "kind whitelist canonically covered by Plan 02 file_drop_handler_tests::H"},
    {"wrapper_path_validation_rejects_non_claude_dir",
     "path containment canonically covered by Plan 02 file_drop_handler_tests::G"},
    {"wrapper_retains_on_exit_nonzero",
     "HARNESS GAP: requires WrapperState test-double + stub claude bin; retain decision locked by Plan 02 unit tests"},
};

const std::vector<std::string> kLive = {
    "psyche_download_appends_both_pending_when_both_exist",
    "psyche_download_appends_pending_commune",
    "scan_emits_file_drop_event",
    "signoff_listener_exits_zero",
    "stale_signoff_md_does_not_kill_fresh_live_start",
};

// The line of the entry's source that names the case in the table.
int line_declaring(const std::string& name) {
  std::ifstream source(FDI_ENTRY_SOURCE);
  int number = 0;
  for (std::string line; std::getline(source, line);) {
    ++number;
    if (contains(line, "{\"" + name + "\",")) return number;
  }
  ADD_FAILURE() << name << " is not in " << FDI_ENTRY_SOURCE;
  return 0;
}

TEST(SuiteEntry, ListsTheCaseTableInOrder) {
  const SuiteRun run = run_suite(FDI_FAKE_SUITE, {"--gtest_list_tests"});
  std::string expected = "file_drop_integration.\n";
  std::vector<std::string> names = kLive;
  for (const auto& ignored : kIgnored) names.push_back(ignored.name);
  std::sort(names.begin(), names.end());
  for (const auto& name : names) expected += "  " + name + "\n";
  EXPECT_EQ(run.output, expected);
  EXPECT_TRUE(run.cli_runs.empty());
}

TEST(SuiteEntry, RunsLiveCasesAndSkipsIgnoredOnesWithTheirReasons) {
  const SuiteRun run = run_suite(FDI_FAKE_SUITE, {"--gtest_output=xml:report"});
  EXPECT_EQ(run.outcome.exit_code, 0) << run.output;
  EXPECT_EQ(run.cli_runs.size(), kLive.size());
  for (const auto& name : kLive) {
    EXPECT_TRUE(contains(run.output, "[       OK ] file_drop_integration." + name + " (")) << name;
  }
  for (const auto& ignored : kIgnored) {
    // Each skip points at its own case's line of the table.
    const std::string where = std::string(FDI_ENTRY_SOURCE) + ":" + std::to_string(line_declaring(ignored.name));
    EXPECT_TRUE(contains(run.output, "\n" + where + ": Skipped\n" + ignored.reason +
                                         "\n[  SKIPPED ] file_drop_integration." + ignored.name + " ("))
        << ignored.name << "\n" << run.output;
    // The XML report, JUnit's shape for CI, carries the reason too.
    EXPECT_TRUE(contains(run.report, "<skipped message=\"" + where + "&#x0A;" + ignored.reason + "\">"))
        << ignored.name << "\n" << run.report;
  }
  EXPECT_TRUE(run.left_in_tmpdir.empty());
}

TEST(SuiteEntry, IgnoredCasesPassAtOnceWhenAskedToRunThem) {
  const SuiteRun run =
      run_suite(FDI_FAKE_SUITE, {"--gtest_filter=file_drop_integration.wrapper_*", "--gtest_also_run_disabled_tests"});
  EXPECT_EQ(run.outcome.exit_code, 0) << run.output;
  for (const auto& ignored : kIgnored) {
    EXPECT_TRUE(contains(run.output, "[       OK ] file_drop_integration." + ignored.name + " (")) << run.output;
  }
  EXPECT_FALSE(contains(run.output, "SKIPPED"));
  EXPECT_TRUE(run.cli_runs.empty());
  EXPECT_TRUE(run.left_in_tmpdir.empty());
}

TEST(SuiteEntry, AFailingCaseLeavesTheOthersAlone) {
  // Only the single-commune case looks for the body on stdout.
  SuiteOptions options;
  options.fake_mode = "body=omit";
  const SuiteRun run = run_suite(FDI_FAKE_SUITE, {}, options);
  EXPECT_EQ(run.outcome.exit_code, 1);
  EXPECT_TRUE(contains(run.output, "Failure\nexpected commune body on stdout; got: ")) << run.output;
  for (const auto& name : kLive) {
    const std::string result = name == "psyche_download_appends_both_pending_when_both_exist" ||
                                       name == "psyche_download_appends_pending_commune"
                                   ? "[  FAILED  ] "
                                   : "[       OK ] ";
    EXPECT_TRUE(contains(run.output, result + "file_drop_integration." + name + " (")) << run.output;
  }
  for (const auto& ignored : kIgnored) {
    EXPECT_TRUE(contains(run.output, "[  SKIPPED ] file_drop_integration." + ignored.name + " (")) << run.output;
  }
  EXPECT_TRUE(run.left_in_tmpdir.empty());
}

}  // namespace
}  // namespace fdi::test_support
