// Where the suite makes its homes, and what it says when it cannot make or
// remove one.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "support/home/file_system.h"
#include "support/home/sandbox_home.h"
#include "tests/suite_runs.h"

namespace fdi::test_support {
namespace {

const std::string kCase = "psyche_download_appends_pending_commune";

struct TemporaryDirectoryCase {
  const char* name;
  const char* tmpdir;  // as the suite is given it, in its scratch working directory
  // The failure text, {S} for the scratch directory; null when the case passes.
  const char* failure;

  friend void PrintTo(const TemporaryDirectoryCase& c, std::ostream* out) { *out << c.name; }
};

class TemporaryDirectory : public ::testing::TestWithParam<TemporaryDirectoryCase> {};

TEST_P(TemporaryDirectory, IsUsedAbsoluteOrNamedInTheFailure) {
  const TemporaryDirectoryCase& param = GetParam();
  SuiteOptions options;
  options.tmpdir = param.tmpdir;
  const SuiteRun run = run_suite(FDI_FAKE_SUITE, {"--gtest_filter=file_drop_integration." + kCase}, options);
  const std::string scratch = run.scratch_tmpdir.parent_path().string();
  const std::optional<std::string> failure = failure_text_of(run.output, kCase);
  if (param.failure == nullptr) {
    EXPECT_EQ(run.outcome.exit_code, 0) << run.output;
    ASSERT_EQ(run.cli_runs.size(), 1u);
    const TraceRecord& cli = run.cli_runs.front();
    // Every path the CLI is given is absolute, and where TMPDIR says.
    EXPECT_EQ(std::filesystem::path(cli.at("HOME")).parent_path(), run.scratch_tmpdir);
    EXPECT_EQ(cli.at("VOK_HOME"), cli.at("HOME") + "/.vok");
    EXPECT_EQ(cli.at("cwd"), cli.at("HOME") + "/work");
  } else {
    ASSERT_TRUE(failure) << run.output;
    std::string expected = param.failure;
    expected.replace(expected.find("{S}"), 3, scratch);
    EXPECT_EQ(*failure, expected);
    EXPECT_TRUE(run.cli_runs.empty());
  }
  EXPECT_TRUE(run.left_in_tmpdir.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Suite, TemporaryDirectory,
    ::testing::Values(
        TemporaryDirectoryCase{"Absolute", "", nullptr}, TemporaryDirectoryCase{"Relative", "tmp", nullptr},
        TemporaryDirectoryCase{
            "Missing", "missing",
            "cannot use the temporary directory {S}/missing (TMPDIR): No such file or directory (os error 2)"},
        TemporaryDirectoryCase{"RegularFile", "file",
                               "cannot use the temporary directory {S}/file (TMPDIR): Not a directory (os error 20)"}),
    [](const auto& info) { return std::string(info.param.name); });

// A temporary directory the suite may not write in: every name would be
// refused alike, so the case fails at its first attempt with the system's
// reason, not after drawing name after name.
TEST(UnwritableTemporaryDirectory, FailsTheCaseAtOnceWithTheSystemsError) {
  SuiteOptions options;
  options.tmpdir = "locked";
  options.unprivileged = true;
  const SuiteRun run = run_suite(FDI_FAKE_SUITE, {"--gtest_filter=file_drop_integration." + kCase}, options);
  const std::optional<std::string> failure = failure_text_of(run.output, kCase);
  ASSERT_TRUE(failure) << run.output;
  const std::string prefix = "cannot create directory " + run.scratch_tmpdir.parent_path().string() + "/locked/";
  ASSERT_EQ(failure->rfind(prefix, 0), 0u) << *failure;
  EXPECT_TRUE(std::regex_match(failure->substr(prefix.size()),
                               std::regex(R"(\.tmp[A-Za-z0-9]{6}: Permission denied \(os error 13\))")))
      << *failure;
  EXPECT_TRUE(run.cli_runs.empty());
}

// Against a CLI that takes write permission off the directory that holds the
// home (run with permission bits in force), or that mounts a directory in it
// (run in a mount namespace of its own): the home cannot go, and the report
// says so, naming the home and then what could not be removed; the case
// keeps its result and the suite prints nothing of its own. Run alike, a CLI
// that does neither leaves nothing, and nothing is recorded.
struct Unremovable {
  const char* name;
  const char* fake_mode;
  bool in_mount_namespace;  // else unprivileged
  const char* blocked;      // what could not be removed and why, {H} for the home; null: nothing

  friend void PrintTo(const Unremovable& row, std::ostream* out) { *out << row.name; }
};

class HomeNotRemoved : public ::testing::TestWithParam<Unremovable> {};

TEST_P(HomeNotRemoved, IsRecordedInTheReportAndTheCaseKeepsItsResult) {
  if (GetParam().in_mount_namespace && !user_and_mount_namespaces_allowed()) {
    GTEST_SKIP() << "no user and mount namespace for an ordinary process here";
  }
  SuiteOptions options;
  options.fake_mode = GetParam().fake_mode;
  options.unprivileged = !GetParam().in_mount_namespace;
  options.own_mount_namespace = GetParam().in_mount_namespace;
  const SuiteRun run = run_suite(
      FDI_FAKE_SUITE, {"--gtest_filter=file_drop_integration." + kCase, "--gtest_output=xml:report"}, options);
  EXPECT_EQ(run.outcome.exit_code, 0) << run.output;
  ASSERT_EQ(run.cli_runs.size(), 1u);
  const std::string home = run.cli_runs.front().at("HOME");
  // Marked still, for the next suite to try again.
  std::vector<std::filesystem::path> left = run.left_in_tmpdir;
  std::sort(left.begin(), left.end());
  if (GetParam().blocked == nullptr) {
    EXPECT_EQ(left, std::vector<std::filesystem::path>{});
    EXPECT_NE(run.report.find("<testcase name=\"" + kCase + "\""), std::string::npos) << run.report;
    EXPECT_EQ(run.report.find("home_not_removed"), std::string::npos) << run.report;
    return;
  }
  EXPECT_EQ(left, (std::vector<std::filesystem::path>{home, home + ".lock"}));
  const std::string property = "<property name=\"home_not_removed\" value=\"" + home + ": cannot remove " +
                               expand(GetParam().blocked, run.cli_runs.front()) + "\"/>";
  EXPECT_NE(run.report.find(property), std::string::npos) << run.report;
  EXPECT_EQ(run.output.find("home_not_removed"), std::string::npos) << "printed by the suite: " << run.output;
}

INSTANTIATE_TEST_SUITE_P(Suite, HomeNotRemoved,
                         ::testing::Values(Unremovable{"TemporaryDirectoryLocked", "lock_tmpdir", false,
                                                       "{H}: Permission denied (os error 13)"},
                                           Unremovable{"MountInTheHome", "mount_in_home", true,
                                                       "{H}/work/m: a mount point (another file system or a bind "
                                                       "mount is mounted there)"},
                                           Unremovable{"NothingInTheWayUnprivileged", "", false, nullptr},
                                           Unremovable{"NothingInTheWayInAMountNamespace", "", true, nullptr}),
                         [](const auto& info) { return std::string(info.param.name); });

// A CLI that moves its home away after its work. Renamed within the
// temporary directory, the home is found there by its identity and removed,
// with the link the CLI left in its place (the folder outside it links to
// stays as it is), and nothing is reported. Moved out of the temporary directory,
// it is out of reach, and the report says so.
struct HomeMove {
  const char* name;
  bool out_of_the_temporary_directory;  // else renamed beside itself
  bool link_in_its_place;              // to the folder outside
  bool reported;

  friend void PrintTo(const HomeMove& move, std::ostream* out) { *out << move.name; }
};

class HomeMovedByTheCli : public ::testing::TestWithParam<HomeMove> {};

TEST_P(HomeMovedByTheCli, IsRemovedWhereItWentOrReported) {
  const HomeMove& param = GetParam();
  const SandboxHome outside = make_unique_directory(std::filesystem::temp_directory_path());
  write_file(outside.path() / "kept", "outside");
  SuiteOptions options;
  options.fake_mode = "move_home=" + (param.out_of_the_temporary_directory ? outside.path().native() : "beside");
  if (param.link_in_its_place) options.fake_mode += ",link_home=" + outside.path().native();
  const SuiteRun run = run_suite(
      FDI_FAKE_SUITE, {"--gtest_filter=file_drop_integration." + kCase, "--gtest_output=json:report"}, options);
  ASSERT_EQ(run.cli_runs.size(), 1u) << run.output;
  const TraceRecord& cli = run.cli_runs.front();
  ASSERT_EQ(cli.count("home_moved_to"), 1u) << run.output;
  const std::string home = cli.at("HOME");
  const std::filesystem::path moved = cli.at("home_moved_to");

  std::map<std::string, ReportedTest> tests = parse_report(run.report);
  const std::map<std::string, std::string>& properties = tests[kCase].properties;
  if (param.reported) {
    ASSERT_EQ(properties.count("home_not_removed"), 1u) << run.report;
    EXPECT_EQ(properties.at("home_not_removed"),
              home + ": cannot remove " + home + ": the home was moved away, out of " + run.scratch_tmpdir.native());
    EXPECT_TRUE(path_exists(moved / ".claude" / "settings.json")) << "removed after all: " << moved;
  } else {
    EXPECT_EQ(properties.count("home_not_removed"), 0u) << properties.at("home_not_removed");
    EXPECT_FALSE(path_exists(moved)) << "left behind: " << moved;
  }
  EXPECT_EQ(read_utf8_file(outside.path() / "kept"), "outside");
  EXPECT_EQ(run.left_in_tmpdir, std::vector<std::filesystem::path>{});
  EXPECT_EQ(run.output.find("home_not_removed"), std::string::npos) << "printed by the suite: " << run.output;
}

INSTANTIATE_TEST_SUITE_P(
    Suite, HomeMovedByTheCli,
    ::testing::Values(HomeMove{"RenamedAndReplacedByALinkToAFolderOutside", false, true, false},
                      HomeMove{"Renamed", false, false, false},
                      HomeMove{"MovedOutOfTheTemporaryDirectory", true, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace fdi::test_support
