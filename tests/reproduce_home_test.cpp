// What a reproduce script leaves for a look: a home planted as the case's
// was, host files included, byte for byte, and zib's two output files beside
// it; and, with no launcher at hand, what its comment warns of, a daemon of
// zib's outliving the run.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/home/file_system.h"
#include "support/home/naming.h"
#include "support/home/sandbox_home.h"
#include "support/lifetime/report_hooks.h"
#include "support/os/unique_fd.h"
#include "support/run/cli_invocation.h"
#include "support/run/launcher_image.h"
#include "support/run/reproduce_script.h"
#include "support/run/run_cli.h"
#include "tests/process_table.h"
#include "tests/suite_runs.h"

extern char** environ;

namespace fdi {
namespace {

namespace fs = std::filesystem;

// What was planted, as the suite notes it for a failing case's script.
std::vector<PlantedEntry> plants;

void note_plant(const fs::path& path, const std::string_view* bytes) {
  plants.push_back(bytes == nullptr ? planted_directory(path) : planted_file(path, *bytes));
}

// Every entry under a directory by its path there: "directory", or a
// regular file's bytes.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = entry.path().lexically_relative(root).native();
    entries[name] = entry.is_directory() ? "directory" : test_support::file_bytes(entry.path());
  }
  return entries;
}

// The script written into scratch and run by sh there, with TMPDIR at its
// tmp, so that the home it makes and its output files land there.
CliOutcome run_by_sh(const fs::path& scratch, const std::string& script) {
  write_file(scratch / "reproduce.sh", script);
  CliInvocation sh;
  sh.program = "/bin/sh";
  sh.arguments = {(scratch / "reproduce.sh").native()};
  sh.environment["TMPDIR"] = (scratch / "tmp").native();
  sh.time_limit = std::chrono::seconds(60);
  return run_cli(sh);
}

// Run by sh with TMPDIR at tmp, the script made of a case's plants makes a
// home that holds what the case's home held, host files and drops, byte for
// byte; the home and zib's two output files stay after it ends, and it says
// where.
TEST(ReproduceHome, RunByShPlantsTheCasesHomeByteForByteAndLeavesItWithTheOutputs) {
  const SandboxHome scratch = make_unique_directory(temporary_directory());
  create_directory_tree(scratch.path() / "tmp");
  plants.clear();
  const PlantReporter before = plant_reporter();
  report_plants_to(note_plant);
  // A zib path with a backslash and a quote: settings.json holds it as given.
  const SandboxHome home = make_sandbox_home("C:\\zib's\\zib.exe");
  const fs::path work = work_dir(home.path());
  create_directory_tree(work);
  plant_drop(work, "agent-1-2", DropKind::commune, "a body\nwith a byte \xff and no newline");
  report_plants_to(before);
  ASSERT_EQ(plants.size(), 6u);

  CliInvocation cli = cli_command(home.path(), "/bin/sh");
  cli.arguments = {"-c", "printf 'out %s' \"$PWD\"; printf err >&2; exit 4"};
  cli.working_directory = work;
  cli.time_limit = std::chrono::seconds(20);
  const CliOutcome outcome = run_by_sh(scratch.path(), reproduce_script(home.path(), plants, cli));
  EXPECT_EQ(outcome.exit_code, 4) << outcome.stderr_bytes.view();

  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(scratch.path() / "tmp")) left.push_back(entry.path());
  std::ranges::sort(left);
  ASSERT_EQ(left.size(), 3u);
  const fs::path again = left[0];
  EXPECT_EQ(left[1], again.native() + ".stderr");
  EXPECT_EQ(left[2], again.native() + ".stdout");
  EXPECT_TRUE(fs::is_directory(again));
  EXPECT_EQ(tree(again), tree(home.path()));
  EXPECT_EQ(test_support::file_bytes(again.native() + ".stdout"), "out " + (again / "work").native());
  EXPECT_EQ(test_support::file_bytes(again.native() + ".stderr"), "err");
  EXPECT_NE(outcome.stderr_bytes.view().find("the home stays at " + again.native() + "\n"), std::string::npos)
      << outcome.stderr_bytes.view();
}

// A drop over the bound is planted cut to its first bytes when the script
// runs; one at the bound is planted whole. The bytes vary, so a cut one place
// off shows.
TEST(ReproduceHome, RunByShPlantsABodyOverTheBoundCutToItsFirstBytes) {
  for (const std::size_t size : {kReproducedBodyBytes, kReproducedBodyBytes + 1, 3 * kReproducedBodyBytes}) {
    SCOPED_TRACE(size);
    const SandboxHome scratch = make_unique_directory(temporary_directory());
    create_directory_tree(scratch.path() / "tmp");
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + i % 23);
    const fs::path home = "/h";
    const std::vector<PlantedEntry> planted{planted_directory(home / "work"), planted_directory(home / "work/.claude"),
                                            planted_file(home / "work/.claude/agent-1-2-commune.md", body)};
    CliInvocation cli = cli_command(home, "/bin/sh");
    cli.arguments = {"-c", "exit 0"};
    cli.working_directory = home / "work";
    const CliOutcome outcome = run_by_sh(scratch.path(), reproduce_script(home, planted, cli));
    ASSERT_EQ(outcome.exit_code, 0) << outcome.stderr_bytes.view();
    std::vector<fs::path> homes;
    for (const auto& entry : fs::directory_iterator(scratch.path() / "tmp")) {
      if (entry.is_directory()) homes.push_back(entry.path());
    }
    ASSERT_EQ(homes.size(), 1u);
    EXPECT_EQ(test_support::file_bytes(homes[0] / "work/.claude/agent-1-2-commune.md"),
              body.substr(0, kReproducedBodyBytes));
  }
}

// Where the build's launcher is gone, the script runs zib under timeout and
// says in a comment, just before, that daemons then outlive the run; they do.
// Through the launcher, the daemon ends with the run.
TEST(ReproduceHome, WithoutALauncherTheCommentSaysADaemonOutlivesTheRunAndItDoes) {
  for (const bool launcher : {false, true}) {
    SCOPED_TRACE(launcher ? "through the launcher" : "through timeout");
    const SandboxHome scratch = make_unique_directory(temporary_directory());
    create_directory_tree(scratch.path() / "tmp");
    const fs::path daemon_file = scratch.path() / "daemon";
    CliInvocation cli = cli_command(scratch.path() / "home", "/bin/sh");
    // The daemon's id as the host names it: through the launcher, in a PID
    // namespace of the run's own, $$ is the namespace's. The host's /proc,
    // read by the shell's own builtin, names the shell itself.
    cli.arguments = {"-c",
                     "setsid sh -c 'read -r self _ </proc/self/stat; echo $self >\"$DAEMON_FILE\"; exec sleep 60' "
                     "</dev/null >/dev/null 2>&1 & "
                     "while [ ! -s \"$DAEMON_FILE\" ]; do sleep 0.01; done"};
    cli.environment["DAEMON_FILE"] = daemon_file.native();
    cli.time_limit = std::chrono::seconds(20);
    const std::string script = reproduce_script(
        scratch.path() / "home", {}, cli, launcher ? fs::path(launcher_file()) : scratch.path() / "no-launcher");
    const std::string comment =
        "  # No launcher here: the best a shell can do. timeout stops zib at its\n"
        "  # limit, but what zib started outside its process group outlives the run.\n"
        "  DAEMON_FILE=";
    const std::size_t at = script.find(comment);
    ASSERT_NE(at, std::string::npos) << script;
    EXPECT_LT(script.find(" timeout -s KILL 20 '/bin/sh' '-c' ", at), script.find('\n', at + comment.size())) << script;
    write_file(scratch.path() / "reproduce.sh", script);

    // Run as a person runs it, not by run_cli: its launcher would end the
    // daemon whatever the script does.
    std::vector<std::string> environment = {"TMPDIR=" + (scratch.path() / "tmp").native()};
    for (char** name = environ; *name != nullptr; ++name) {
      if (!std::string_view(*name).starts_with("TMPDIR=")) environment.emplace_back(*name);
    }
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    const std::string path = (scratch.path() / "reproduce.sh").native();
    const UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
    const pid_t sh = ::fork();
    if (sh == 0) {
      ::dup2(null.get(), 0);
      ::dup2(null.get(), 1);
      ::dup2(null.get(), 2);
      char* argv[] = {const_cast<char*>("sh"), const_cast<char*>(path.c_str()), nullptr};
      ::execve("/bin/sh", argv, envp.data());
      ::_exit(127);
    }
    ASSERT_GT(sh, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(sh, &status, 0), sh);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const pid_t daemon = static_cast<pid_t>(std::stol("0" + test_support::file_bytes(daemon_file)));
    ASSERT_GT(daemon, 0) << "the daemon never wrote its id";
    if (launcher) {
      EXPECT_FALSE(test_support::still_running(daemon)) << "the daemon outlived the run";
    } else {
      EXPECT_TRUE(test_support::still_running(daemon, std::chrono::milliseconds(0))) << "the daemon ended with the run";
      ::kill(daemon, SIGKILL);
    }
  }
}

}  // namespace
}  // namespace fdi
