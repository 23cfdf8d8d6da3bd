// Each live case, run against a fake CLI bent in one way, must fail with its
// exact message (or pass when nothing is bent), and leave no home behind.
#include <gtest/gtest.h>

#include "support/file_system.h"
#include "tests/suite_runs.h"

namespace fdi::test_support {
namespace {

struct MessageCase {
  const char* name;  // of the test
  const char* case_name;
  const char* fake_mode;
  // The whole failure text with {H} for the home and {A} for the agent id; null
  // when the case must pass.
  const char* expected_failure;
};

class CaseMessages : public ::testing::TestWithParam<MessageCase> {};

TEST_P(CaseMessages, ReportsExactlyWhatTheCliGotWrong) {
  const MessageCase& param = GetParam();
  const SuiteRun run = run_suite_case(FDI_FAKE_SUITE, param.case_name, param.fake_mode);
  ASSERT_EQ(run.cli_runs.size(), 1u) << run.output;
  const TraceRecord& cli = run.cli_runs.front();
  const std::optional<std::string> failure = failure_text_of(run.output, param.case_name);
  if (param.expected_failure == nullptr) {
    EXPECT_EQ(run.outcome.exit_code, 0) << run.output;
    EXPECT_FALSE(failure) << *failure;
  } else {
    EXPECT_EQ(run.outcome.exit_code, 1) << run.output;
    ASSERT_TRUE(failure) << run.output;
    EXPECT_EQ(*failure, expand(param.expected_failure, cli));
  }
  EXPECT_TRUE(run.left_in_tmpdir.empty()) << "left behind: " << run.left_in_tmpdir.front();
  EXPECT_FALSE(path_exists(cli.at("HOME")));
}

#define PSDL "psyche_download_appends_pending_commune"
#define PSDL_STDOUT "## Pending Commune (written 2026-01-01T00:00:00Z)\ndelta content for SC6\n"

INSTANTIATE_TEST_SUITE_P(
    PsycheDownloadPendingCommune, CaseMessages,
    ::testing::Values(
        MessageCase{"Passes", PSDL, "", nullptr},
        MessageCase{"ExitCode", PSDL, "exit=1",
                    "psyche-download MUST exit 0 (Pending append makes payload Some); got code=Some(1) stdout=" PSDL_STDOUT
                    " stderr=\n  observed: Some(1)\n  expected: Some(0)"},
        MessageCase{"KilledBySignal", PSDL, "kill",
                    "psyche-download MUST exit 0 (Pending append makes payload Some); got code=None stdout=" PSDL_STDOUT
                    " stderr=\n  observed: None\n  expected: Some(0)"},
        MessageCase{"ShortHeader", PSDL, "header=short",
                    "expected mtime-shaped Pending Commune header on stdout; got: ## Pending Commune\ndelta content for "
                    "SC6\n"},
        MessageCase{"InvalidUtf8OnStdout", PSDL, "header=short,stdout_bytes=e282",
                    "expected mtime-shaped Pending Commune header on stdout; got: ## Pending Commune\ndelta content for "
                    "SC6\n\xEF\xBF\xBD"},
        MessageCase{"NoBodyOnStdout", PSDL, "body=omit",
                    "expected commune body on stdout; got: ## Pending Commune (written 2026-01-01T00:00:00Z)\n"},
        MessageCase{"DropKept", PSDL, "keep=commune",
                    "drop file must be deleted post-consume; still at {H}/work/.claude/{A}-commune.md"},
        MessageCase{"NoContextFile", PSDL, "context=none",
                    "on-disk context file must be created at {H}/.vok/psyches/tracked/{A}.md; VOK_HOME contents under "
                    "{H}/.vok = []"},
        MessageCase{"NoContextFileWithVokEntries", PSDL, "context=none,vok_entry",
                    "on-disk context file must be created at {H}/.vok/psyches/tracked/{A}.md; VOK_HOME contents under "
                    "{H}/.vok = [\"{H}/.vok/psyches\"]"},
        MessageCase{"ContextWithoutHeader", PSDL, "context=body", "on-disk context missing header; got: \"delta content for SC6\\n\""},
        MessageCase{"ContextWithoutBody", PSDL, "context=headers",
                    "on-disk context missing body; got: \"## Pending Commune (written 2026-01-01T00:00:00Z)\\n\""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MissingCli, EveryLiveCaseFailsWithItsSpawnText) {
  const SuiteRun run = run_suite_case(FDI_MISSING_CLI_SUITE, PSDL);
  const auto failure = failure_text_of(run.output, PSDL);
  ASSERT_TRUE(failure) << run.output;
  EXPECT_EQ(*failure,
            "psyche-download failed to spawn: Os { code: 2, kind: NotFound, message: \"No such file or directory\" }");
  EXPECT_TRUE(run.left_in_tmpdir.empty());
}

}  // namespace
}  // namespace fdi::test_support

namespace fdi::test_support {
namespace {

struct ContractCase {
  const char* name;  // of the test
  const char* case_name;
  const char* arguments;  // separated by \x1f, {A} for the agent id
};

class CliContract : public ::testing::TestWithParam<ContractCase> {};

// What every run of the CLI is given: its arguments, the sandbox environment,
// the working directory, an empty standard input and no stray descriptors.
TEST_P(CliContract, RunsTheCliInsideTheSandbox) {
  const SuiteRun run = run_suite_case(FDI_FAKE_SUITE, GetParam().case_name);
  ASSERT_EQ(run.cli_runs.size(), 1u) << run.output;
  const TraceRecord& cli = run.cli_runs.front();
  const std::string home = cli.at("HOME");
  EXPECT_EQ(cli.at("argv0"), FDI_FAKE_ZIB);
  EXPECT_EQ(cli.at("args"), expand(GetParam().arguments, cli));
  EXPECT_EQ(cli.at("cwd"), home + "/work");
  EXPECT_EQ(cli.at("USERPROFILE"), home);
  EXPECT_EQ(cli.at("VOK_HOME"), home + "/.vok");
  EXPECT_EQ(cli.at("VOK_TRAMPOLINE_GUARD"), "1");
  EXPECT_EQ(cli.at("stdin_read"), "0");
  EXPECT_EQ(cli.at("fds"), "0 1 2 ");
  EXPECT_EQ(std::filesystem::path(home).parent_path(), run.scratch_tmpdir);
}

INSTANTIATE_TEST_SUITE_P(EveryLiveCase, CliContract,
                         ::testing::Values(ContractCase{"PsycheDownload", PSDL, "live\x1fpsyche-download\x1f{A}"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace fdi::test_support
