// The CLI under test is whatever is at its path when a case starts: a zib
// rebuilt between two cases is the one the second case runs, with no new
// suite.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/home/file_system.h"
#include "support/home/sandbox_home.h"
#include "tests/suite_runs.h"

namespace fdi {
namespace {

namespace fs = std::filesystem;
using test_support::parse_report;
using test_support::run_suite;
using test_support::SuiteOptions;
using test_support::SuiteRun;
using test_support::user_and_mount_namespaces_allowed;

// The two cases in the order the suite runs them (the table's, sorted).
constexpr const char* kFirst = "psyche_download_appends_pending_commune";
constexpr const char* kSecond = "scan_emits_file_drop_event";

// One word for sh, whatever the text holds (a clone's path may hold a quote).
std::string sh_word(const std::string& text) {
  std::string word = "'";
  for (const char c : text) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return word + "'";
}

// The suite in a mount namespace of its own, the fake zib's path covered by a
// script that exits 3. The first case's zib covers its own path with another
// script, which exits 5, as a rebuild would replace the file; in the near
// miss it leaves the path as it is, and both cases run the first script.
TEST(CliUnderTest, IsWhateverIsAtItsPathWhenACaseStarts) {
  if (!user_and_mount_namespaces_allowed()) GTEST_SKIP() << "no user and mount namespace for an ordinary process here";
  struct Row {
    bool replaced;
    const char* second_exit_code;
  };
  for (const Row row : {Row{true, "Some(5)"}, Row{false, "Some(3)"}}) {
    SCOPED_TRACE(row.replaced ? "replaced by the first case's zib" : "left as it was");
    const SandboxHome programs = make_sandbox_home();
    const fs::path first = programs.path() / "first";
    const fs::path second = programs.path() / "second";
    // Run as zib, with the case's arguments: the paths can only be in its text.
    const std::string cover =
        row.replaced ? "mount --bind " + sh_word(second.native()) + " " + sh_word(FDI_FAKE_ZIB) + " || exit 90\n" : "";
    write_file(first, "#!/bin/sh\n" + cover + "echo first\nexit 3\n");
    write_file(second, "#!/bin/sh\necho second\nexit 5\n");
    for (const fs::path& program : {first, second}) fs::permissions(program, fs::perms::owner_all);
    SuiteOptions options;
    options.own_mount_namespace = true;
    const SuiteRun run = run_suite(
        "/bin/sh",
        {"-c", "zib=$1 suite=$2; shift 2; mount --bind \"$0\" \"$zib\" && exec \"$suite\" \"$@\"", first.native(),
         FDI_FAKE_ZIB, FDI_FAKE_SUITE,
         std::string("--gtest_filter=file_drop_integration.") + kFirst + ":file_drop_integration." + kSecond,
         "--gtest_output=json:report"},
        options);
    EXPECT_TRUE(run.cli_runs.empty()) << "the fake zib itself ran";
    auto tests = parse_report(run.report);
    ASSERT_EQ(tests.size(), 2u) << run.output;
    EXPECT_EQ(tests[kFirst].properties["exit_code"], "Some(3)") << run.output;
    EXPECT_EQ(tests[kSecond].properties["exit_code"], row.second_exit_code) << run.output;
    EXPECT_EQ(tests[kFirst].properties["cli_path"], FDI_FAKE_ZIB);
    EXPECT_EQ(tests[kSecond].properties["cli_path"], FDI_FAKE_ZIB);
  }
}

}  // namespace
}  // namespace fdi
