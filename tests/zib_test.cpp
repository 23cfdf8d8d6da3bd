// The reference zib on its own: what its commands write, print and consume,
// and that bad command lines are refused without touching the disk.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "support/cli_invocation.h"
#include "support/file_system.h"
#include "support/naming.h"
#include "support/sandbox_home.h"
#include "support/text_search.h"

namespace fdi {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A sandbox home with a working directory, and runs of zib inside it.
struct ZibSandbox {
  SandboxHome home = make_sandbox_home();
  fs::path work = work_dir(home.path());

  ZibSandbox() { create_directory_tree(work / ".claude"); }

  void drop(const std::string& agent, DropKind kind, const std::string& body) const {
    write_file(drop_file_path(work, agent, kind), body);
  }

  CliOutcome zib(std::vector<std::string> arguments) const {
    CliInvocation invocation = cli_command(home.path());
    invocation.working_directory = work;
    invocation.arguments = std::move(arguments);
    invocation.time_limit = 30s;
    return run_cli(invocation);
  }
};

const std::regex kSection(R"(## Pending (Commune|Signoff) \(written \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\)\n\n)");

TEST(ZibPsycheDownload, SurfacesRecordsAndConsumesBothDropsCommuneFirst) {
  const ZibSandbox box;
  box.drop("agent-1", DropKind::signoff, "signoff body two");
  box.drop("agent-1", DropKind::commune, "commune body one");
  const CliOutcome outcome = box.zib({"live", "psyche-download", "agent-1"});
  ASSERT_EQ(outcome.exit_code, 0) << outcome.stderr_bytes;
  const std::string& out = outcome.stdout_bytes;
  EXPECT_EQ(std::regex_replace(out, kSection, "<$1>"), "<Commune>commune body one\n\n<Signoff>signoff body two\n");
  EXPECT_EQ(read_utf8_file(psyche_context_path(box.home.path(), "agent-1")), out);
  EXPECT_FALSE(path_exists(drop_file_path(box.work, "agent-1", DropKind::commune)));
  EXPECT_FALSE(path_exists(drop_file_path(box.work, "agent-1", DropKind::signoff)));
  EXPECT_EQ(outcome.stderr_bytes, "");
}

TEST(ZibPsycheDownload, AppendsToAnExistingContextFile) {
  const ZibSandbox box;
  const fs::path context = psyche_context_path(box.home.path(), "a");
  create_directory_tree(context.parent_path());
  write_file(context, "# earlier context\n");
  box.drop("a", DropKind::commune, "new pending");
  const CliOutcome outcome = box.zib({"live", "psyche-download", "a"});
  ASSERT_EQ(outcome.exit_code, 0) << outcome.stderr_bytes;
  EXPECT_EQ(read_utf8_file(context), "# earlier context\n\n" + outcome.stdout_bytes);
}

TEST(ZibPsycheDownload, WithoutDropsPrintsNothingAndWritesNothing) {
  const ZibSandbox box;
  box.drop("other", DropKind::commune, "not mine");
  const CliOutcome outcome = box.zib({"live", "psyche-download", "a"});
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(outcome.stdout_bytes, "");
  EXPECT_FALSE(path_exists(vok_home(box.home.path())));
  EXPECT_TRUE(path_exists(drop_file_path(box.work, "other", DropKind::commune)));
}

TEST(ZibPsycheDownload, RefusesADropThatIsASymbolicLink) {
  const ZibSandbox box;
  write_file(box.home.path() / "secret", "not to be surfaced");
  fs::create_symlink(box.home.path() / "secret", drop_file_path(box.work, "a", DropKind::commune));
  const CliOutcome outcome = box.zib({"live", "psyche-download", "a"});
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_TRUE(contains(outcome.stderr_bytes, "symbolic link")) << outcome.stderr_bytes;
  EXPECT_FALSE(contains(outcome.stdout_bytes, "not to be surfaced"));
  EXPECT_FALSE(path_exists(psyche_context_path(box.home.path(), "a")));
}

TEST(ZibPsycheDownload, AContextItCannotWriteKeepsTheDrop) {
  const ZibSandbox box;
  create_directory_tree(box.home.path() / ".vok");
  write_file(box.home.path() / ".vok" / "psyches", "a file where a directory belongs");
  box.drop("a", DropKind::commune, "keep me");
  const CliOutcome outcome = box.zib({"live", "psyche-download", "a"});
  EXPECT_EQ(outcome.exit_code, 1);
  EXPECT_NE(outcome.stderr_bytes, "");
  EXPECT_EQ(read_utf8_file(drop_file_path(box.work, "a", DropKind::commune)), "keep me");
}

struct UsageCase {
  std::vector<std::string> arguments;
  const char* message_part;
};

TEST(ZibUsage, BadCommandLinesExitTwoAndTouchNothing) {
  const UsageCase cases[] = {
      {{}, "missing command"},
      {{"frobnicate"}, "unknown command 'frobnicate'"},
      {{"live"}, "missing live command"},
      {{"live", "teleport", "a"}, "unknown live command 'teleport'"},
      {{"live", "psyche-download"}, "missing AGENT"},
      {{"live", "psyche-download", "a", "extra"}, "unexpected argument 'extra'"},
      {{"live", "psyche-download", ""}, "invalid agent id ''"},
      {{"live", "psyche-download", "."}, "invalid agent id '.'"},
      {{"live", "psyche-download", ".."}, "invalid agent id '..'"},
      {{"live", "psyche-download", "../escape"}, "invalid agent id '../escape'"},
  };
  for (const auto& c : cases) {
    const ZibSandbox box;
    box.drop("..", DropKind::commune, "dots");
    const CliOutcome outcome = box.zib(c.arguments);
    EXPECT_EQ(outcome.exit_code, 2) << c.message_part;
    EXPECT_TRUE(contains(outcome.stderr_bytes, c.message_part)) << outcome.stderr_bytes;
    EXPECT_FALSE(path_exists(vok_home(box.home.path()))) << c.message_part;
    EXPECT_TRUE(path_exists(drop_file_path(box.work, "..", DropKind::commune)));
  }
}

TEST(ZibUsage, HelpDocumentsEveryCommand) {
  const ZibSandbox box;
  const CliOutcome outcome = box.zib({"--help"});
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_TRUE(contains(outcome.stdout_bytes, "zib live psyche-download AGENT"));
}

}  // namespace
}  // namespace fdi
