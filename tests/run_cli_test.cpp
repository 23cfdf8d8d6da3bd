#include "support/run/run_cli.h"

#include <dirent.h>
#include <elf.h>
#include <linux/capability.h>
#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <set>
#include <thread>

#include "support/run/child_process.h"
#include "support/run/cli_error.h"
#include "support/run/cli_invocation.h"
#include "support/run/launched_cli.h"
#include "support/run/launcher_image.h"
#include "support/run/output_text.h"
#include "support/run/spawn_request.h"
#include "support/home/cli_under_test.h"
#include "support/home/file_system.h"
#include "support/home/naming.h"
#include "support/home/sandbox_home.h"
#include "support/os/pidfd.h"
#include "support/os/unique_fd.h"
#include "support/text/quoted.h"
#include "tests/host_ids.h"
#include "tests/process_table.h"
#include "tests/said_in_a_child.h"

extern char** environ;

namespace fdi {
namespace {

using namespace std::chrono_literals;

CliInvocation shell(const std::string& script, std::optional<std::chrono::nanoseconds> limit = 30s) {
  CliInvocation invocation;
  invocation.program = "/bin/sh";
  invocation.arguments = {"-c", script};
  invocation.time_limit = limit;
  test_support::add_host_ids(invocation.environment);
  return invocation;
}

int open_descriptor_count() {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  while (::readdir(dir) != nullptr) ++count;
  ::closedir(dir);
  return count;
}

TEST(RunCli, SilentSuccessGivesCodeZeroAndEmptyOutput) {
  const CliOutcome outcome = run_cli(shell("exit 0"));
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(outcome.stdout_bytes, "");
  EXPECT_EQ(outcome.stderr_bytes, "");
}

TEST(RunCli, CapturesBothStreamsAndTheExitCode) {
  const CliOutcome outcome = run_cli(shell("printf 'out\\377'; printf err >&2; exit 42"));
  EXPECT_EQ(outcome.exit_code, 42);
  EXPECT_EQ(outcome.stdout_bytes, "out\xFF");
  EXPECT_EQ(outcome.stderr_bytes, "err");
}

TEST(RunCli, AChildEndedBySignalHasNoExitCodeButItsSignal) {
  const CliOutcome outcome = run_cli(shell("kill -TERM $$"));
  EXPECT_EQ(outcome.exit_code, std::nullopt);
  EXPECT_EQ(outcome.terminating_signal, SIGTERM);
  EXPECT_EQ(run_cli(shell("exit 0")).terminating_signal, std::nullopt);
}

void ignore_signal(int) {}

// A signal this process handles interrupts the wait (EINTR), and a read that
// then succeeds leaves errno as it was: taken for an interrupted read, the
// stale EINTR would have the loop read again over what it just got.
TEST(RunCli, ASignalHandledDuringTheWaitLosesNoOutput) {
  struct sigaction handled {};
  handled.sa_handler = ignore_signal;  // no SA_RESTART: the wait is interrupted
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &handled, &previous), 0);
  // The CLI signals the suite, which only a CLI outside a namespace of its
  // own can.
  CliInvocation invocation =
      shell("kill -USR1 " + std::to_string(::getpid()) + "; sleep 0.1; printf out; sleep 0.1; printf err >&2");
  invocation.keeping = RunKeeping::subreaper;
  const CliOutcome outcome = run_cli(invocation);
  ::sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_EQ(outcome.stdout_bytes, "out");
  EXPECT_EQ(outcome.stderr_bytes, "err");
  EXPECT_EQ(outcome.exit_code, 0);
}

TEST(RunCli, StandardInputIsAtEndOfFileAtOnce) {
  const CliOutcome outcome = run_cli(shell("if read line; then echo got; else echo eof; fi; cat; echo done"));
  EXPECT_EQ(outcome.stdout_bytes, "eof\ndone\n");
}

TEST(RunCli, AChildPastItsLimitIsKilledAndKeepsWhatItPrinted) {
  const auto started = std::chrono::steady_clock::now();
  const CliOutcome outcome = run_cli(shell("echo before; echo warn >&2; exec sleep 30", 300ms));
  const auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(outcome.exit_code, std::nullopt);
  EXPECT_EQ(outcome.stdout_bytes, "before\n");
  EXPECT_EQ(outcome.stderr_bytes, "warn\n");
  EXPECT_GE(elapsed, 300ms);
  EXPECT_LT(elapsed, 20s) << "the child was not killed";
}

TEST(RunCli, KillingAtTheLimitReachesTheChildsOwnChildren) {
  // sh stays the parent of sleep; sleep holds the output pipes, so only killing
  // the whole group lets the readers reach end-of-file.
  const auto started = std::chrono::steady_clock::now();
  const CliOutcome outcome = run_cli(shell("sleep 30; echo never", 200ms));
  EXPECT_EQ(outcome.exit_code, std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

TEST(RunCli, LargeOutputOnBothStreamsDoesNotDeadlock) {
  const CliOutcome outcome =
      run_cli(shell("head -c 8388608 /dev/zero & head -c 8388608 /dev/zero >&2; wait"));
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(outcome.stdout_bytes.size(), 8388608u);
  EXPECT_EQ(outcome.stderr_bytes.size(), 8388608u);
}

TEST(RunCli, AMissingProgramIsAStartError) {
  CliInvocation invocation;
  invocation.program = "/nonexistent/zib";
  try {
    run_cli(invocation);
    FAIL() << "a missing program started";
  } catch (const CliError& error) {
    EXPECT_EQ(error.os_code, ENOENT);
    EXPECT_EQ(error.kind, "NotFound");
  }
}

// Start errors a CLI's path can meet, each named by its own kind.
TEST(RunCli, EachStartErrorIsNamedByItsKind) {
  const SandboxHome scratch = make_unique_directory(temporary_directory());
  const std::filesystem::path loop = scratch.path() / "loop";
  std::filesystem::create_symlink(loop, loop);
  const std::filesystem::path plain = scratch.path() / "plain";
  write_file(plain, "not a program");
  struct Row {
    std::filesystem::path program;
    std::vector<std::string> arguments;
    const char* diagnostic;
  };
  const Row rows[] = {
      {loop, {}, R"(Os { code: 40, kind: FilesystemLoop, message: "Too many levels of symbolic links" })"},
      {plain, {}, R"(Os { code: 13, kind: PermissionDenied, message: "Permission denied" })"},
      {plain / "below", {}, R"(Os { code: 20, kind: NotADirectory, message: "Not a directory" })"},
      {"/bin/true", {std::string(200000, 'a')},
       R"(Os { code: 7, kind: ArgumentListTooLong, message: "Argument list too long" })"},
  };
  for (const Row& row : rows) {
    CliInvocation invocation;
    invocation.program = row.program;
    invocation.arguments = row.arguments;
    try {
      run_cli(invocation);
      ADD_FAILURE() << row.program << " started";
    } catch (const CliError& error) {
      EXPECT_EQ(diagnostic_text(error), row.diagnostic) << row.program;
    }
  }
}

TEST(RunCli, AMissingWorkingDirectoryIsAStartError) {
  CliInvocation invocation = shell("exit 0");
  invocation.working_directory = "/nonexistent/work";
  try {
    run_cli(invocation);
    FAIL() << "started in a missing directory";
  } catch (const CliError& error) {
    EXPECT_EQ(error.os_code, ENOENT);
  }
}

TEST(RunCli, ANulByteInAnArgumentIsRefusedBeforeStarting) {
  CliInvocation invocation = shell("exit 0");
  invocation.arguments.push_back(std::string("a\0b", 3));
  try {
    run_cli(invocation);
    FAIL() << "started with a NUL byte in an argument";
  } catch (const CliError& error) {
    EXPECT_EQ(diagnostic_text(error), R"(Custom { kind: InvalidInput, error: "nul byte found in provided data" })");
  }
}

TEST(RunCli, TheChildGetsItsDirectoryAndEnvironmentAndNothingElse) {
  const SandboxHome home = make_sandbox_home();
  CliInvocation invocation = cli_command(home.path(), "/bin/sh");
  invocation.arguments = {"-c", "pwd; echo $HOME $USERPROFILE $VOK_HOME $VOK_TRAMPOLINE_GUARD; echo ${PATH:+inherited}; eval \"$SELF\"; ls /proc/$self/fd"};
  test_support::add_host_ids(invocation.environment);
  invocation.working_directory = home.path() / ".claude";
  invocation.time_limit = 30s;
  const std::string h = home.path().string();
  const char* cwd_before = std::getenv("HOME");
  const CliOutcome outcome = run_cli(invocation);
  EXPECT_EQ(outcome.stdout_bytes, h + "/.claude\n" + h + " " + h + " " + h + "/.vok 1\ninherited\n0\n1\n2\n")
      << stderr_text(outcome);
  EXPECT_EQ(std::getenv("HOME"), cwd_before) << "the parent's environment is untouched";
  EXPECT_NE(std::filesystem::current_path(), home.path() / ".claude");
}

// A run made while this process's environment is the one given.
CliOutcome run_with_environment(const CliInvocation& invocation, char** environment) {
  char** const saved = environ;
  environ = environment;
  CliOutcome outcome;
  try {
    outcome = run_cli(invocation);
  } catch (...) {
    environ = saved;
    throw;
  }
  environ = saved;
  return outcome;
}

// The CLI's environment reaches it on a sealed memory file, never on its
// launcher's command line, which every local user can read: the command line
// holds the suite's id and the mode alone, and no value of the environment.
// The CLI still gets the suite's environment and the overrides byte for
// byte: values holding '=', a newline, nothing, 100 KiB (a string may hold 128 KiB), and a thousand
// variables.
TEST(RunCli, TheEnvironmentReachesTheCliWholeAndNeverTheLaunchersCommandLine) {
  std::vector<std::string> parent = {"FDI_EQUALS=a=b==c", "FDI_NEWLINE=one\ntwo\n", "FDI_EMPTY=",
                                     "FDI_LONG=" + std::string(100 * 1024, 'x'), "HOME=/parent",
                                     "FDI_SECRET=marker-3c9e1d"};
  for (int i = 0; i < 1000; ++i) parent.push_back("FDI_MANY_" + std::to_string(i) + "=" + std::to_string(i * 7));
  std::vector<char*> pointers;
  for (std::string& entry : parent) pointers.push_back(entry.data());
  pointers.push_back(nullptr);

  const auto run_with_parent_environment = [&](const std::string& what) {
    CliInvocation invocation;
    invocation.program = std::string(cli_under_test_path());
    invocation.environment = {{"FAKE_ZIB_MODE", "dump=" + what}, {"HOME", "/child\nhome"}};
    invocation.time_limit = 30s;
    return run_with_environment(invocation, pointers.data());
  };

  const std::string command_line = run_with_parent_environment("parent_cmdline").stdout_bytes.str();
  // Compared, not printed: a failure would print the whole environment.
  EXPECT_TRUE(command_line == std::string("file_drop_integration_launcher\0", 31) + std::to_string(::getpid()) +
                                  std::string("\0contain\0", 9))
      << "the launcher's command line holds " << command_line.size() << " bytes";
  EXPECT_EQ(command_line.find("marker-3c9e1d"), std::string::npos);

  const CliOutcome environment = run_with_parent_environment("environ");
  std::multiset<std::string> got;
  const std::string bytes = environment.stdout_bytes.str();
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t end = bytes.find('\0', at);
    got.insert(bytes.substr(at, end - at));
    at = end == std::string::npos ? bytes.size() : end + 1;
  }
  std::multiset<std::string> expected(parent.begin(), parent.end());
  expected.erase("HOME=/parent");
  expected.insert("HOME=/child\nhome");
  expected.insert("FAKE_ZIB_MODE=dump=environ");
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected) << "the environment differs";
}

// Each overridden name reaches the child once, with the override's value,
// whether the parent lacked the name, had it, or had it twice.
TEST(RunCli, EachOverriddenNameReachesTheChildOnce) {
  std::string home_a = "HOME=/parent/a", home_b = "HOME=/parent/b", guard = "VOK_TRAMPOLINE_GUARD=0",
              path = "PATH=/usr/bin:/bin", kept = "FDI_INHERITED=yes";
  char* parent[] = {home_a.data(), guard.data(), path.data(), home_b.data(), kept.data(), nullptr};
  CliInvocation invocation = cli_command("/tmp/.tmpAbCdEf", "/usr/bin/env");
  invocation.time_limit = 30s;
  const CliOutcome outcome = run_with_environment(invocation, parent);

  std::multiset<std::string> entries;
  std::istringstream lines(outcome.stdout_bytes.str());
  for (std::string line; std::getline(lines, line);) entries.insert(line);
  const std::multiset<std::string> expected = {"FDI_INHERITED=yes",           "HOME=/tmp/.tmpAbCdEf",
                                               "PATH=/usr/bin:/bin",          "USERPROFILE=/tmp/.tmpAbCdEf",
                                               "VOK_HOME=/tmp/.tmpAbCdEf/.vok", "VOK_TRAMPOLINE_GUARD=1"};
  EXPECT_EQ(entries, expected);
}

// The suite's threads block the interrupt signals and a test may ignore one;
// the child starts with neither, the C library's own signals (32 and 33,
// which the suite's posix_spawn leaves ignored) included, and with no
// descriptor it was not given, close-on-exec or not.
TEST(RunCli, TheChildStartsWithCleanSignalsAndOnlyItsStreams) {
  sigset_t blocked;
  ::sigemptyset(&blocked);
  ::sigaddset(&blocked, SIGTERM);
  sigset_t previous_mask;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &previous_mask), 0);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous_action {};
  ASSERT_EQ(::sigaction(SIGUSR1, &ignore, &previous_action), 0);
  const int stray = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC, on purpose

  // grep itself, as a shell may change its mask as it starts.
  CliInvocation signals;
  signals.program = "/bin/grep";
  signals.arguments = {"-E", "^Sig(Blk|Ign)", "/proc/self/status"};
  signals.time_limit = 30s;
  const CliOutcome outcome = run_cli(signals);
  const CliOutcome listed = run_cli(shell("eval \"$SELF\"; ls /proc/$self/fd"));

  ::close(stray);
  ::sigaction(SIGUSR1, &previous_action, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
  std::istringstream lines(outcome.stdout_bytes.str());
  std::string blocked_line, ignored_line;
  ASSERT_TRUE(std::getline(lines, blocked_line) && std::getline(lines, ignored_line)) << outcome.stdout_bytes;
  const auto set_of = [](const std::string& line) { return std::stoull(line.substr(line.find('\t') + 1), nullptr, 16); };
  EXPECT_EQ(set_of(blocked_line), 0u) << blocked_line;
  EXPECT_EQ(set_of(ignored_line), 0u) << ignored_line;
  EXPECT_EQ(listed.stdout_bytes, "0\n1\n2\n");
}

// The run's channels with its launcher cannot be opened again through
// /proc/<suite>/fd, as a pipe can by any process of the same user: a CLI
// that writes "exited 0" into every pipe and socket of the suite it can open
// still gets its own status. The near miss: a pipe of the suite's (the
// CLI's own output) does take the forged record, so the CLI did try.
class ForgedStatus : public ::testing::TestWithParam<int> {};

// The near miss: a forged record that says the true status (2) changes
// nothing either.
INSTANTIATE_TEST_SUITE_P(RunCli, ForgedStatus, ::testing::Values(0, 2));

TEST_P(ForgedStatus, ACliCannotForgeItsRunsReport) {
  // In a process of its own that holds nothing but the run's descriptors:
  // the forger writes into every pipe it can open, and none of the test
  // runner's may get its bytes.
  const std::string said = test_support::said_in_a_child([] {
    CliInvocation forger;
    forger.program = std::string(cli_under_test_path());
    forger.environment["FAKE_ZIB_MODE"] = "forge,forged_status=" + std::to_string(GetParam());
    forger.time_limit = 30s;
    const CliOutcome outcome = run_cli(forger);
    const std::string err = outcome.stderr_bytes.str();
    const auto count = err.find("forged into ");
    return "result " + (outcome.exit_code ? std::to_string(*outcome.exit_code) : std::string("none")) + " " +
           (outcome.end == RunEnd::ended ? "ended" : "stopped") + " " +
           (count == std::string::npos ? "-1" : std::to_string(std::atoi(err.c_str() + count + 12)));
  }, /*keep_only_its_own=*/true);
  // The pipe the child says it on is one of its own: forged bytes come first.
  ASSERT_NE(said.find("result "), std::string::npos) << testing::PrintToString(said);
  std::istringstream fields(said.substr(said.find("result ") + 7));
  std::string code, end;
  int forged = -1;
  fields >> code >> end >> forged;
  EXPECT_EQ(code, "2") << said;  // no command: the fake's own status
  EXPECT_EQ(end, "ended") << said;
  // The CLI's own output pipes are the suite's too: the record lands there.
  EXPECT_GE(forged, 1) << said;
}

// What makes that hold: a channel's ends cannot be opened again through
// /proc, while a pipe's can (the near miss).
TEST(RunCli, AChannelCannotBeOpenedAgainThroughProc) {
  const Pipe channel = make_channel();
  const Pipe pipe = make_pipe();
  for (const int fd : {channel.read_end.get(), channel.write_end.get()}) {
    const UniqueFd again(::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    EXPECT_FALSE(again) << fd;
    EXPECT_EQ(errno, ENXIO);
  }
  const UniqueFd again(
      ::open(("/proc/self/fd/" + std::to_string(pipe.read_end.get())).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  EXPECT_TRUE(again);
}

TEST(RunCli, LeavesNoDescriptorBehind) {
  // The first run makes the launcher's image, which stays open for the
  // process's life.
  run_cli(shell("true"));
  const int before = open_descriptor_count();
  run_cli(shell("echo x"));
  run_cli(shell("exec sleep 30", 50ms));
  CliInvocation missing;
  missing.program = "/nonexistent/zib";
  EXPECT_THROW(run_cli(missing), CliError);
  EXPECT_EQ(open_descriptor_count(), before);
}

// Children of this process, zombies included.
std::vector<std::string> child_processes() {
  std::vector<std::string> children;
  for (const test_support::ProcessEntry& entry : test_support::process_table()) {
    if (entry.parent == ::getpid()) children.push_back(std::to_string(entry.pid) + " " + entry.state);
  }
  return children;
}

TEST(RunCli, AThousandRunsLeaveNoDescriptorChildOrZombie) {
  run_cli(shell("true"));  // makes the launcher's image, kept from then on
  const int descriptors = open_descriptor_count();
  const std::vector<std::string> children = child_processes();
  for (int i = 0; i < 1000; ++i) {
    CliInvocation invocation;
    invocation.time_limit = 2s;
    switch (i % 4) {
      case 0: invocation.program = "/bin/true"; break;
      case 1: invocation.program = "/bin/false"; break;
      case 2:
        invocation.program = "/bin/sleep";
        invocation.arguments = {"30"};
        invocation.time_limit = 1ms;
        break;
      case 3: invocation.program = "/nonexistent/zib"; break;
    }
    try {
      const CliOutcome outcome = run_cli(invocation);
      EXPECT_EQ(outcome.exit_code, i % 4 == 0 ? std::optional(0) : i % 4 == 1 ? std::optional(1) : std::nullopt);
    } catch (const CliError& error) {
      EXPECT_EQ(i % 4, 3) << diagnostic_text(error);
    }
  }
  EXPECT_EQ(open_descriptor_count(), descriptors);
  EXPECT_EQ(child_processes(), children);
}

// The process ids a child wrote to the file, one a line.
std::vector<pid_t> pids_written_to(const std::string& file) {
  std::ifstream text(file);
  std::vector<pid_t> pids;
  for (pid_t pid = 0; text >> pid;) pids.push_back(pid);
  return pids;
}

// The process id a child wrote to the file, or 0 when it wrote none.
pid_t pid_written_to(const std::string& file) {
  const std::vector<pid_t> pids = pids_written_to(file);
  return pids.empty() ? 0 : pids.front();
}

// Waits until a child has written its id to the file; a safety bound only,
// so that a child that never starts fails the test rather than hanging it.
pid_t wait_for_pid_written_to(const std::string& file) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  pid_t pid = pid_written_to(file);
  while (pid == 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    pid = pid_written_to(file);
  }
  return pid;
}

// With SIGCHLD ignored the kernel reaps children itself, so no child of this
// process can be waited for: the run's launcher goes unwaited, but the CLI is
// the launcher's child and its status comes over the report pipe, so the run
// still gives its true outcome, and leaves nothing running: the background
// child that holds the output is killed with the group. The first run takes
// SIGCHLD's default back, so it is ignored only after that.
TEST(RunCli, ChildSignalsIgnoredLaterStillGiveTheTrueOutcome) {
  run_cli(shell("true"));
  const SandboxHome scratch = make_sandbox_home();
  const std::string group_file = (scratch.path() / "group").string();
  CliInvocation invocation = shell("eval \"$SELF\"; echo $self >\"$0\"; sleep 30 & echo out; exit 4", 1s);
  invocation.arguments.push_back(group_file);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &previous), 0);
  const auto started = std::chrono::steady_clock::now();
  CliOutcome outcome;
  try {
    outcome = run_cli(invocation);
  } catch (const CliError& error) {
    ADD_FAILURE() << diagnostic_text(error);
  }
  ::sigaction(SIGCHLD, &previous, nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s) << "the run waited for the background child";
  EXPECT_EQ(outcome.exit_code, 4);
  EXPECT_EQ(outcome.end, RunEnd::stopped_after_exit);
  EXPECT_EQ(outcome.stdout_bytes, "out\n");
  const pid_t group = pid_written_to(group_file);
  ASSERT_NE(group, 0) << "the child never wrote its id";
  EXPECT_EQ(test_support::group_survivors(group), std::vector<pid_t>{});
}

// The launcher a CLI runs under can be killed by it (nothing refuses
// SIGKILL): the run is then an error that says so, in bounded time, and the
// CLI itself is ended all the same, through the pidfd the run took when the
// CLI's process said its id, before its program ran. It kills as soon as it
// has written its id for the test, likely before the run has read it.
TEST(RunCli, ACliThatKillsItsLauncherIsAnErrorAndIsEndedAllTheSame) {
  const SandboxHome scratch = make_sandbox_home();
  const std::string file = (scratch.path() / "cli").string();
  CliInvocation invocation =
      shell("eval \"$SELF\"; echo $self >\"$0\"; kill -KILL $PPID; exec sleep 30", 30s);
  // Only outside a namespace of its own can the CLI name its launcher.
  invocation.keeping = RunKeeping::subreaper;
  invocation.arguments.push_back(file);
  const auto started = std::chrono::steady_clock::now();
  try {
    run_cli(invocation);
    ADD_FAILURE() << "a run without its launcher gave an outcome";
  } catch (const CliError& error) {
    EXPECT_EQ(diagnostic_text(error),
              R"(Custom { kind: Other, error: "the run's launcher ended before the CLI did: killed by the CLI or )"
              R"(from outside" })");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  const pid_t cli = pid_written_to(file);
  ASSERT_NE(cli, 0) << "the CLI never wrote its id";
  EXPECT_FALSE(test_support::still_running(cli));
}

// Reaps the process if it is a child of ours, after killing it, so that a
// test leaves nothing behind whatever the code under test did.
void end_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, __WALL) < 0 && errno == EINTR) {
  }
}

// The process a pidfd names, as /proc/self/fdinfo shows it; 0 if none.
pid_t pid_behind(int pidfd) {
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(pidfd));
  std::string line;
  while (std::getline(info, line)) {
    if (line.rfind("Pid:", 0) == 0) return static_cast<pid_t>(std::stol(line.substr(4)));
  }
  return 0;
}

// A child's owner dropped before the reap (a run that ends by an exception)
// kills the child and reaps it there and then, outside any run's sweep.
TEST(ChildProcess, DroppedBeforeItsReapItIsKilledAndReapedAtOnce) {
  const UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  SpawnRequest request;
  request.program = "/bin/sleep";
  request.argv = {"sleep", "30"};
  request.stdin_fd = request.stdout_fd = request.stderr_fd = null.get();
  pid_t pid = 0;
  {
    const ChildProcess child = spawn_child(request);
    pid = pid_behind(child.pidfd());
  }
  ASSERT_GT(pid, 0);
  siginfo_t info{};
  const bool left = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
  if (left) end_and_reap(pid);
  EXPECT_FALSE(left) << "the child was left running or unreaped";
}

// CPU time of the calling thread, on which run_cli does all its work.
std::chrono::nanoseconds thread_cpu_time() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
constexpr std::uint64_t kSome = UINT64_MAX;  // any count above zero

// A CLI that orphans 400 short-lived helpers, one after another: each
// subshell starts its helper in the background and exits at once, so the
// run's launcher adopts the helper, which then exits.
constexpr const char* kOrphansHelpers = "i=0; while [ $i -lt 400 ]; do (true &); i=$((i+1)); done; echo forked $i";

// Zombies below the suite at any moment while orphans keep exiting: those of
// the last few milliseconds, a few dozen where a busy machine holds the loop
// back. Unreaped, the helpers above would reach 400 (800 for eight runs of
// 100): a quarter of that tells reaping in flight from reaping at the end
// however loaded the machine is.
constexpr std::size_t kFewZombies = 100;

// A child that works against its runner. Each script starts by writing its
// process id, which is also its group's, to the file named by $0.
struct HostileChild {
  const char* name;
  const char* script;
  std::chrono::milliseconds limit;
  std::optional<int> exit_code;
  RunEnd end;
  std::uint64_t stdout_kept, stdout_not_kept, stderr_kept, stderr_not_kept;
  // How many processes left the group and wrote their ids to "$0.escaped".
  std::size_t escapees = 0;

  friend void PrintTo(const HostileChild& child, std::ostream* out) { *out << child.name; }
};

class HostileChildren : public ::testing::TestWithParam<HostileChild> {};

void expect_count(std::uint64_t actual, std::uint64_t expected, const char* what) {
  if (expected == kSome) {
    EXPECT_GT(actual, 0u) << what;
  } else {
    EXPECT_EQ(actual, expected) << what;
  }
}

TEST_P(HostileChildren, EndByTheLimitInBoundedMemoryAndLeaveNoGroupBehind) {
  const HostileChild& child = GetParam();
  const SandboxHome scratch = make_sandbox_home();
  const std::string group_file = (scratch.path() / "group").string();
  CliInvocation invocation = shell(std::string("eval \"$SELF\"; echo $self >\"$0\"; ") + child.script, child.limit);
  invocation.arguments.push_back(group_file);

  const auto started = std::chrono::steady_clock::now();
  test_support::ZombieWatch zombies;
  const auto cpu_before = thread_cpu_time();
  const CliOutcome outcome = run_cli(invocation);
  const auto cpu = thread_cpu_time() - cpu_before;
  const auto took = std::chrono::steady_clock::now() - started;

  // Nothing of the run is left under the suite, not even a zombie, the moment
  // it returns: no later check depends on how fast a kill lands.
  EXPECT_EQ(child_processes(), std::vector<std::string>{}) << "left under the suite";
  // The loop sleeps while it waits, whatever holds the output or however long
  // the limit: a run with little to read costs a sliver of a core beyond its
  // start and end (a loop that spins takes all of it, 0.5 s and more here).
  const bool little_to_read = child.stdout_kept + child.stderr_kept < kMiB && child.stdout_not_kept == 0;
  if (little_to_read) {
    EXPECT_LT(cpu, took / 4 + 100ms) << "the run kept a core busy while it waited";
  }

  // Adopted processes are reaped as they exit, whatever the CLI forks.
  EXPECT_LE(zombies.most(), kFewZombies) << "zombies piled up under the suite during the run";
  EXPECT_EQ(outcome.exit_code, child.exit_code);
  EXPECT_EQ(outcome.end, child.end);
  expect_count(outcome.stdout_bytes.size(), child.stdout_kept, "stdout kept");
  expect_count(outcome.stdout_not_kept, child.stdout_not_kept, "stdout not kept");
  expect_count(outcome.stderr_bytes.size(), child.stderr_kept, "stderr kept");
  expect_count(outcome.stderr_not_kept, child.stderr_not_kept, "stderr not kept");
  if (child.end != RunEnd::ended) {
    EXPECT_GE(outcome.duration, child.limit);
    // The sleepers a child leaves last 30 s: a margin of 15 s tells waiting
    // for them from a loaded machine's delay.
    EXPECT_LT(took, child.limit + 15s) << "the run outlived its limit";
  }
  const pid_t group = pid_written_to(group_file);
  ASSERT_NE(group, 0) << "the child never wrote its id";
  EXPECT_EQ(test_support::group_survivors(group), std::vector<pid_t>{});

  // What left the group was adopted by the run's launcher, and ends with the
  // run all the same.
  const std::vector<pid_t> escaped = pids_written_to(group_file + ".escaped");
  EXPECT_EQ(escaped.size(), child.escapees) << "not every escapee wrote its id";
  EXPECT_EQ(test_support::survivors(escaped, 0ms), std::vector<pid_t>{});
}

INSTANTIATE_TEST_SUITE_P(
    RunCli, HostileChildren,
    ::testing::Values(
        HostileChild{"ExitsAtOnce", "exit 3", 5000ms, 3, RunEnd::ended, 0, 0, 0, 0},
        // The run waits for stderr too, though stdout is long at its end.
        HostileChild{"BackgroundHolderOfStderrAlone", "printf out; (exec >&-; sleep 0.3; printf late >&2) & exit 0",
                     5000ms, 0, RunEnd::ended, 3, 0, 4, 0},
        HostileChild{"BackgroundHolderInItsGroup", "printf out; sleep 30 & exit 0", 3000ms, 0,
                     RunEnd::stopped_after_exit, 3, 0, 0, 0},
        HostileChild{"HolderThatLeftTheGroup",
                     "printf out; setsid sh -c 'eval \"$SELF\"; echo $self >>\"$0.escaped\"; exec sleep 30' \"$0\" & exit 0", 3000ms,
                     0, RunEnd::stopped_after_exit, 3, 0, 0, 0, 1},
        // fork, setsid, fork again, output on /dev/null: the run ends at once.
        HostileChild{"DaemonThatLeftTheSession",
                     "setsid sh -c 'sleep 30 & eval \"$KID\"; echo $kid >>\"$0.escaped\"' \"$0\" </dev/null >/dev/null 2>&1; "
                     "printf out; exit 0",
                     5000ms, 0, RunEnd::ended, 3, 0, 0, 0, 1},
        HostileChild{"GrandchildOrphanedWhileTheChildRuns",
                     "setsid sh -c 'sleep 30 & eval \"$KID\"; echo $kid >>\"$0.escaped\"' \"$0\"; sleep 0.2; printf out; exit 5",
                     3000ms, 5, RunEnd::stopped_after_exit, 3, 0, 0, 0, 1},
        // Each generation leaves the session of the one before it and holds
        // the output.
        HostileChild{"ThreeGenerationsEachLeavingTheGroup",
                     "setsid sh -c 'setsid sh -c \"setsid sleep 30 & eval \\\"\\$KID\\\"; echo \\$kid >>\\\"\\$0.escaped\\\"; "
                     "exec sleep 30\" \"$0\" & eval \"$KID\"; echo $kid >>\"$0.escaped\"; exec sleep 30' \"$0\" & "
                     "eval \"$KID\"; echo $kid >>\"$0.escaped\"; exit 0",
                     3000ms, 0, RunEnd::stopped_after_exit, 0, 0, 0, 0, 3},
        // Ends by itself after 20 s, so that a runner that misses its limit
        // while output pours in fails the expected end, not CTest's timeout.
        // Its limit leaves room to fill the kept 16 MiB on a loaded machine
        // under a sanitizer, which one second did not.
        HostileChild{"EndlessWriter", "exec timeout -s KILL 20 yes", 8000ms, std::nullopt, RunEnd::stopped_while_running,
                     16 * kMiB, kSome, 0, 0},
        // A few bytes past what is kept are counted exactly, on either stream.
        HostileChild{"JustPastTheCap", "head -c 16777221 /dev/zero; head -c 16777218 /dev/zero >&2", 60000ms, 0,
                     RunEnd::ended, 16 * kMiB, 5, 16 * kMiB, 2},
        HostileChild{"GibibyteOnEachStream",
                     "head -c 1073741824 /dev/zero & head -c 1073741824 /dev/zero >&2; wait", 60000ms, 0,
                     RunEnd::ended, 16 * kMiB, kGiB - 16 * kMiB, 16 * kMiB, kGiB - 16 * kMiB},
        HostileChild{"OrphansFourHundredShortLivedHelpers", kOrphansHelpers, 60000ms, 0, RunEnd::ended, 11, 0, 0, 0},
        // Its parent is the run's launcher, or the first process of the run's
        // namespace, and neither dies of a stray signal.
        HostileChild{"SignalsItsParent",
                     "for s in USR1 ALRM PIPE TERM INT HUP; do kill -$s $PPID; done; sleep 0.1; printf out", 5000ms, 0,
                     RunEnd::ended, 3, 0, 0, 0},
        HostileChild{"ClosesItsOutputAndKeepsRunning", "printf out; printf err >&2; exec >&- 2>&-; sleep 30", 3000ms,
                     std::nullopt, RunEnd::stopped_while_running, 3, 0, 3, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Each run's orphans are its own: the run that ends first ends its daemon
// with it, by the time it returns, while the other run is still in flight,
// and leaves that run's processes alone.
struct SlowRun {
  const char* name;
  // Its helper left the session and writes its id to the file named by $0.
  const char* script;
  const char* output;

  friend void PrintTo(const SlowRun& run, std::ostream* out) { *out << run.name; }
};

class TwoRunsInFlight : public ::testing::TestWithParam<SlowRun> {};

TEST_P(TwoRunsInFlight, EachEndsItsOwnProcessesAndNoneOfTheOthers) {
  const SandboxHome scratch = make_sandbox_home();
  const std::string slow_file = (scratch.path() / "slow").string();
  const std::string fast_file = (scratch.path() / "fast").string();
  // Slow: its helper answers only after a while.
  CliInvocation slow = shell(GetParam().script, 30s);
  slow.arguments.push_back(slow_file);
  // Fast: leaves a daemon that outlives it, then exits.
  CliInvocation fast =
      shell("setsid sh -c 'sleep 30 & eval \"$KID\"; echo $kid >>\"$0\"' \"$0\" </dev/null >/dev/null 2>&1; exit 0", 30s);
  fast.arguments.push_back(fast_file);

  CliOutcome slow_outcome;
  std::atomic<bool> slow_done = false;
  std::thread slow_run([&] {
    slow_outcome = run_cli(slow);
    slow_done = true;
  });
  // The slow run's helper answers only once the fast run is over, so the
  // slow run is in flight throughout, however loaded the machine.
  const bool slow_started = wait_for_pid_written_to(slow_file) != 0;
  const CliOutcome fast_outcome = run_cli(fast);
  const std::vector<pid_t> fast_daemon = pids_written_to(fast_file);
  const std::vector<pid_t> left_by_fast = test_support::survivors(fast_daemon, 0ms);
  const bool slow_in_flight = !slow_done;
  write_file(slow_file + ".go", "");
  slow_run.join();
  EXPECT_TRUE(slow_started) << "the slow run's helper never wrote its id";

  EXPECT_EQ(fast_outcome.exit_code, 0);
  ASSERT_EQ(fast_daemon.size(), 1u);
  EXPECT_TRUE(slow_in_flight) << "the slow run ended too soon to tell anything";
  EXPECT_EQ(left_by_fast, std::vector<pid_t>{}) << "the fast run's daemon outlived its run";
  EXPECT_EQ(slow_outcome.exit_code, 0);
  EXPECT_EQ(slow_outcome.stdout_bytes, GetParam().output) << "the fast run ended the slow run's processes";
  const std::vector<pid_t> slow_helper = pids_written_to(slow_file);
  EXPECT_EQ(slow_helper.size(), 1u);
  EXPECT_EQ(test_support::survivors(slow_helper, 0ms), std::vector<pid_t>{});
}

INSTANTIATE_TEST_SUITE_P(
    RunCli, TwoRunsInFlight,
    ::testing::Values(
        SlowRun{"ItsHelperIsStillItsChild",
                "setsid sh -c 'eval \"$SELF\"; echo $self >>\"$0\"; until [ -e \"$0.go\" ]; do sleep 0.01; done; echo alive' \"$0\"; "
                "echo done",
                "alive\ndone\n"},
        // The slow CLI exits at once: its helper is adopted, and holds its
        // output until it has answered.
        SlowRun{"ItsHelperIsAnOrphan",
                "setsid sh -c 'eval \"$SELF\"; echo $self >>\"$0\"; until [ -e \"$0.go\" ]; do sleep 0.01; done; echo alive' \"$0\" & "
                "exit 0",
                "alive\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A run's own group ends with it even while another run is in flight.
TEST(RunCli, ARunsGroupEndsWithItWhileAnotherRunIsInFlight) {
  const SandboxHome scratch = make_sandbox_home();
  const std::string group_file = (scratch.path() / "group").string();
  const std::string slow_file = (scratch.path() / "slow").string();
  // In flight until the holder's run is over.
  CliInvocation slow = shell("eval \"$SELF\"; echo $self >\"$0\"; until [ -e \"$0.go\" ]; do sleep 0.01; done", 60s);
  slow.arguments.push_back(slow_file);
  CliInvocation holder = shell("eval \"$SELF\"; echo $self >\"$0\"; sleep 30 & exit 0", 3000ms);
  holder.arguments.push_back(group_file);

  std::thread slow_run([&] { run_cli(slow); });
  const bool slow_started = wait_for_pid_written_to(slow_file) != 0;
  const CliOutcome outcome = run_cli(holder);
  const pid_t group = pid_written_to(group_file);
  const std::vector<pid_t> left = test_support::group_survivors(group, 0ms);
  write_file(slow_file + ".go", "");
  slow_run.join();
  EXPECT_TRUE(slow_started) << "the other run never started";
  EXPECT_EQ(outcome.end, RunEnd::stopped_after_exit);
  ASSERT_NE(group, 0) << "the child never wrote its id";
  EXPECT_EQ(left, std::vector<pid_t>{}) << "the group outlived its run";
}

// A run beside one whose CLI orphans helpers: its CLI's status is its own,
// exited or not, however often the other run's orphans are reaped meanwhile.
struct CompanionRun {
  const char* name;
  const char* script;
  std::optional<int> exit_code;
  std::optional<int> terminating_signal;

  friend void PrintTo(const CompanionRun& run, std::ostream* out) { *out << run.name; }
};

class BesideAnOrphaningRun : public ::testing::TestWithParam<CompanionRun> {};

TEST_P(BesideAnOrphaningRun, EachRunReapsItsOwnChildWithItsTrueStatus) {
  const CompanionRun& companion = GetParam();
  std::atomic<bool> orphaning = true;
  CliOutcome orphaner;
  std::jthread orphaning_run([&] {
    orphaner = run_cli(shell(kOrphansHelpers, 60s));
    orphaning = false;
  });
  int runs = 0;
  for (; orphaning || runs < 5; ++runs) {
    try {
      const CliOutcome outcome = run_cli(shell(companion.script));
      if (outcome.exit_code != companion.exit_code || outcome.terminating_signal != companion.terminating_signal) {
        ADD_FAILURE() << "run " << runs << " ended with " << exit_code_text(outcome.exit_code) << ", signal "
                      << outcome.terminating_signal.value_or(0);
        break;
      }
    } catch (const CliError& error) {
      ADD_FAILURE() << "run " << runs << ": " << diagnostic_text(error);
      break;
    }
  }
  orphaning_run.join();
  EXPECT_EQ(orphaner.exit_code, 0);
  EXPECT_EQ(orphaner.stdout_bytes, "forked 400\n");
  EXPECT_EQ(orphaner.stderr_bytes, "");
}

INSTANTIATE_TEST_SUITE_P(
    RunCli, BesideAnOrphaningRun,
    ::testing::Values(CompanionRun{"ExitsWithItsCode", "exit 7", 7, std::nullopt},
                      CompanionRun{"EndsBySignal", "kill -USR1 $$", std::nullopt, SIGUSR1},
                      // Exited, it waits unreaped while its background child
                      // holds the output.
                      CompanionRun{"ExitsWhileABackgroundChildHoldsItsOutput", "sleep 0.1 & exit 3", 3, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Each run's launcher reaps its own orphans as they exit, however many runs
// are in flight.
TEST(RunCli, EightRunsInFlightThatEachOrphanHelpersLeaveFewZombies) {
  constexpr int kRuns = 8;
  const std::string script = "i=0; while [ $i -lt 100 ]; do (true &); i=$((i+1)); done; echo forked $i";
  std::vector<CliOutcome> outcomes(kRuns);
  test_support::ZombieWatch zombies;
  {
    std::vector<std::jthread> runs;
    for (int run = 0; run < kRuns; ++run) runs.emplace_back([&, run] { outcomes[run] = run_cli(shell(script, 60s)); });
  }
  EXPECT_LE(zombies.most(), kFewZombies) << "zombies piled up under the suite";
  for (const CliOutcome& outcome : outcomes) {
    EXPECT_EQ(outcome.exit_code, 0);
    EXPECT_EQ(outcome.stdout_bytes, "forked 100\n");
    EXPECT_EQ(outcome.stderr_bytes, "");
  }
}

// A user id no account has: a process limit counts every process of the user,
// so the CLI must have the user to itself.
constexpr uid_t kUserOfItsOwn = 54321;

std::size_t processes_of(uid_t user) {
  std::size_t count = 0;
  for (const test_support::ProcessEntry& entry : test_support::process_table()) {
    struct stat status {};
    const std::string dir = "/proc/" + std::to_string(entry.pid);
    if (::stat(dir.c_str(), &status) == 0 && status.st_uid == user) ++count;
  }
  return count;
}

// run_cli_probe copied into scratch, where another user can reach and run it
// (the build tree may be closed to that user).
std::filesystem::path probe_for_another_user(const std::filesystem::path& scratch) {
  std::filesystem::permissions(scratch, std::filesystem::perms::owner_all | std::filesystem::perms::others_exec);
  const std::filesystem::path probe = scratch / "run_cli_probe";
  std::filesystem::copy_file(FDI_RUN_CLI_PROBE, probe);
  std::filesystem::permissions(probe, std::filesystem::perms::owner_all | std::filesystem::perms::others_read |
                                          std::filesystem::perms::others_exec);
  return probe;
}

// Zombies count against their user's process limit until they are reaped: a
// suite that let the orphans pile up would make the CLI's own fork() fail,
// which it never does under init. The suite is run_cli_probe, copied where
// that user can reach it (the build tree may sit in a directory only root can
// enter).
TEST(RunCli, AnOrdinaryUserUnderAProcessLimitOf200NeverSeesForkFail) {
  if (::geteuid() != 0) GTEST_SKIP() << "a user of its own is needed, which only root can switch to";
  ASSERT_EQ(processes_of(kUserOfItsOwn), 0u) << "user " << kUserOfItsOwn << " has processes of its own here";
  const SandboxHome scratch = make_unique_directory(std::filesystem::temp_directory_path());
  const std::filesystem::path probe = probe_for_another_user(scratch.path());

  CliInvocation invocation;
  invocation.program = "/usr/bin/setpriv";
  const std::string user = std::to_string(kUserOfItsOwn);
  invocation.arguments = {"--reuid=" + user, "--regid=" + user, "--clear-groups", "/usr/bin/prlimit", "--nproc=200",
                          probe.native(), "/bin/sh", "-c", kOrphansHelpers};
  invocation.working_directory = "/";
  invocation.time_limit = 120s;
  const CliOutcome outcome = run_cli(invocation);

  ASSERT_EQ(outcome.exit_code, 0) << stdout_text(outcome) << stderr_text(outcome);
  std::istringstream lines(stdout_text(outcome));
  std::string line;
  std::map<std::string, std::string> seen;
  while (std::getline(lines, line)) seen[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
  EXPECT_EQ(seen["exit_code"], "Some(0)");
  EXPECT_EQ(seen["stdout"], R"("forked 400\n")");
  EXPECT_EQ(seen["stderr"], R"("")") << "the CLI's fork() failed";
  EXPECT_LE(std::stoul(seen.count("most_zombies") ? seen["most_zombies"] : "0"), kFewZombies);
}

struct OutputTextCase {
  std::string_view kept;
  std::uint64_t not_kept;
  std::string_view text;
};

TEST(OutputText, DecodesAndNamesWhatWasNotKept) {
  const OutputTextCase cases[] = {
      {"", 0, ""},
      {"plain\n", 0, "plain\n"},
      {"cut \xE2\x82", 0, "cut \xEF\xBF\xBD"},
      {"head", 1056964608, "head[\u2026 1056964608 more bytes not kept]"},
      {"", 7, "[\u2026 7 more bytes not kept]"},
  };
  for (const OutputTextCase& c : cases) {
    CliOutcome outcome;
    outcome.stdout_bytes.append(c.kept);
    outcome.stdout_not_kept = c.not_kept;
    outcome.stderr_bytes.append(c.kept);
    outcome.stderr_not_kept = c.not_kept;
    EXPECT_EQ(stdout_text(outcome), c.text);
    EXPECT_EQ(stderr_text(outcome), c.text);
  }
}

TEST(CliCommand, PreparesTheSandboxRun) {
  const CliInvocation invocation = cli_command("/tmp/.tmpAbCdEf");
  EXPECT_EQ(invocation.program, cli_under_test_path());
  EXPECT_TRUE(invocation.arguments.empty());
  EXPECT_FALSE(invocation.working_directory);
  EXPECT_FALSE(invocation.time_limit);
  const std::map<std::string, std::string> expected = {{"HOME", "/tmp/.tmpAbCdEf"},
                                                       {"USERPROFILE", "/tmp/.tmpAbCdEf"},
                                                       {"VOK_HOME", "/tmp/.tmpAbCdEf/.vok"},
                                                       {"VOK_TRAMPOLINE_GUARD", "1"}};
  EXPECT_EQ(invocation.environment, expected);
}

TEST(WaitLimit, WholeMillisecondsCappedAtNoLimit) {
  EXPECT_EQ(wait_limit(std::nullopt), std::nullopt);
  EXPECT_EQ(wait_limit(15s), 15000ms);
  EXPECT_EQ(wait_limit(std::chrono::nanoseconds(2'999'999)), 2ms);
  EXPECT_EQ(wait_limit(std::chrono::nanoseconds(999'999)), 0ms);
  EXPECT_EQ(wait_limit(std::chrono::milliseconds(4'294'967'294)), std::chrono::milliseconds(4'294'967'294));
  EXPECT_EQ(wait_limit(std::chrono::milliseconds(4'294'967'295)), std::nullopt);
  EXPECT_EQ(wait_limit(std::chrono::hours(24 * 365)), std::nullopt);
}


// Whether an ELF64 image's program headers hold one of the type (PT_INTERP
// names the dynamic loader a program needs to start).
bool has_program_header(std::string_view image, std::uint32_t type) {
  Elf64_Ehdr header{};
  if (image.size() < sizeof header) {
    ADD_FAILURE() << "not an ELF image: " << image.size() << " bytes";
    return false;
  }
  std::memcpy(&header, image.data(), sizeof header);
  EXPECT_EQ(std::memcmp(header.e_ident, ELFMAG, SELFMAG), 0);
  EXPECT_EQ(header.e_ident[EI_CLASS], ELFCLASS64);
  for (std::size_t i = 0; i < header.e_phnum; ++i) {
    const std::size_t at = header.e_phoff + i * header.e_phentsize;
    Elf64_Phdr program{};
    if (at + sizeof program > image.size()) {
      ADD_FAILURE() << "program header " << i << " lies past the image's " << image.size() << " bytes";
      return false;
    }
    std::memcpy(&program, image.data() + at, sizeof program);
    if (program.p_type == type) return true;
  }
  return false;
}

// The launcher every run starts from needs no dynamic loader, which the
// CLI's environment could steer; the near miss, this test's own program,
// linked dynamically, names one.
TEST(RunCli, TheLauncherIsLinkedStatically) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' run-times cannot be linked statically: this build's launcher is dynamic";
#endif
  const std::span<const unsigned char> image = launcher_image();
  EXPECT_FALSE(has_program_header(std::string_view(reinterpret_cast<const char*>(image.data()), image.size()), PT_INTERP));
  std::ifstream self("/proc/self/exe", std::ios::binary);
  std::string start(64 * 1024, '\0');
  self.read(start.data(), static_cast<std::streamsize>(start.size()));
  start.resize(static_cast<std::size_t>(self.gcount()));
  EXPECT_TRUE(has_program_header(start, PT_INTERP));
}

// Whether this process may look into a process that is not dumpable.
bool has_effective_capability(int capability) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("CapEff:")) return (std::stoull(line.substr(7), nullptr, 16) >> capability & 1) != 0;
  }
  return false;
}

bool may_trace_any_process() { return has_effective_capability(CAP_SYS_PTRACE); }

// The launcher runs with no environment of its own: zib's travels on the
// run's memory file, so nothing set for zib acts on the launcher. The near
// miss: the CLI has what was set for it.
TEST(RunCli, TheLauncherHasNoEnvironmentOfItsOwn) {
  if (!may_trace_any_process()) {
    GTEST_SKIP() << "the launcher is not dumpable: its environment is for a process with CAP_SYS_PTRACE to read";
  }
  CliInvocation invocation = shell(
      "eval \"$SELF\"; eval \"$ABOVE\"; for p in $above; do wc -c </proc/$p/environ; done; "
      "tr '\\000' '\\n' </proc/$self/environ | grep -cx 'FDI_MEANT_FOR_ZIB=marker'");
  invocation.environment["FDI_MEANT_FOR_ZIB"] = "marker";
  const CliOutcome outcome = run_cli(invocation);
  // The launcher, and in a namespace its first process, which it forked.
  const std::string above = outcome.isolation.starts_with("a PID namespace") ? "0\n0\n" : "0\n";
  EXPECT_EQ(stdout_text(outcome), above + "1\n") << stderr_text(outcome);
}

// While the CLI runs, its launcher (and in a namespace its first process)
// sleeps until something happens: the CLI's end, a signal, a word from the
// suite. Fifty looks at their states from the CLI: a process that polled
// without waiting would be running (or waiting for a core) at nearly every
// look, however loaded the machine.
TEST(RunCli, TheLauncherSleepsWhileItsCliRuns) {
  const CliOutcome outcome = run_cli(shell(R"(eval "$SELF"; eval "$ABOVE"
asleep=0
i=0
while [ $i -lt 50 ]; do
  all=1
  for p in $above; do
    state=$(sed 's/.*) //' /proc/$p/stat | cut -c1)
    [ "$state" = S ] || all=0
  done
  [ $all = 1 ] && asleep=$((asleep + 1))
  i=$((i + 1))
done
echo $asleep)"));
  ASSERT_EQ(outcome.exit_code, 0) << stderr_text(outcome);
  EXPECT_GE(std::stoi(stdout_text(outcome)), 45) << "looks that found the launcher asleep, of 50";
}

// A user id no account has, for the test below alone (the process limit's
// test counts every process of its own user).
constexpr uid_t kUserOfTheProcFiles = 54323;

// The launcher is not dumpable: its files under /proc are root's, and a CLI
// of the suite's user can read neither its environment nor its descriptors
// there. The near miss: the suite, the launcher's parent, can be read. As
// root with its capabilities, the suite is run_cli_probe run as an ordinary
// user, copied where that user can reach it; without them (root as an
// ordinary user meets permissions), it is this process, which cannot become
// another user.
TEST(RunCli, TheLauncherIsNotDumpable) {
  const std::string script = R"(eval "$SELF"; eval "$ABOVE"
for pid in $above $suite; do
  who=above
  [ $pid = $suite ] && who=suite
  if cat /proc/$pid/environ >/dev/null 2>&1 && ls /proc/$pid/fd >/dev/null 2>&1; then how=read; else how=refused; fi
  echo "$who $(stat -c %u /proc/$pid/environ) $how"
done)";
  const bool with_capabilities = may_trace_any_process() && has_effective_capability(CAP_SETUID);
  const uid_t user = with_capabilities ? kUserOfTheProcFiles : ::geteuid();
  // The launcher, and in a namespace its first process too, which it forked.
  // In a user namespace of its own, root is not mapped (its files show as
  // 65534), and the suite, in another user namespace, is not to be read
  // either.
  const auto expected = [&](const std::string& isolation) {
    if (isolation.ends_with("in a user namespace of its own")) {
      return "above 65534 refused\nabove 65534 refused\nsuite " + std::to_string(user) + " refused\n";
    }
    return std::string(isolation.starts_with("a PID namespace") ? "above 0 refused\nabove 0 refused\n"
                                                                : "above 0 refused\n") +
           "suite " + std::to_string(user) + " read\n";
  };
  if (!with_capabilities) {
    const CliOutcome outcome = run_cli(shell(script));
    EXPECT_EQ(stdout_text(outcome), expected(outcome.isolation)) << stderr_text(outcome);
    return;
  }
  const SandboxHome scratch = make_unique_directory(std::filesystem::temp_directory_path());
  const std::filesystem::path probe = probe_for_another_user(scratch.path());
  CliInvocation invocation;
  invocation.program = "/usr/bin/setpriv";
  invocation.arguments = {"--reuid=" + std::to_string(user), "--regid=" + std::to_string(user), "--clear-groups",
                          probe.native(), "/bin/sh", "-c", script};
  invocation.working_directory = "/";
  invocation.time_limit = 60s;
  test_support::add_host_ids(invocation.environment);
  const CliOutcome outcome = run_cli(invocation);
  ASSERT_EQ(outcome.exit_code, 0) << stdout_text(outcome) << stderr_text(outcome);
  const std::string said = stdout_text(outcome);
  const auto isolation_at = said.find("\nisolation=");
  ASSERT_NE(isolation_at, std::string::npos) << said;
  const std::string isolation = said.substr(isolation_at + 11, said.find('\n', isolation_at + 1) - isolation_at - 11);
  EXPECT_NE(said.find("\nstdout=" + quoted_text(expected(isolation)) + "\n"), std::string::npos) << said;
}

// The kernel tells each launcher of the death of the suite's thread that
// started it: a run started on a thread that then ends is ended, its CLI
// killed. The near miss: while that thread lives, the run goes on to the
// CLI's own end. The CLI waits for a line on a FIFO that only the near miss
// writes.
class StartedOnAThread : public ::testing::TestWithParam<bool> {};

TEST_P(StartedOnAThread, TheRunEndsWhenThatThreadEnds) {
  const bool thread_ends = GetParam();
  const SandboxHome scratch = make_sandbox_home();
  const std::filesystem::path go = scratch.path() / "go";
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  CliInvocation invocation = shell("read line <\"$0\"; exit 7");
  invocation.arguments.push_back(go.native());
  SpawnRequest request = spawn_request(invocation);
  const UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  request.stdin_fd = request.stdout_fd = request.stderr_fd = null.get();

  LaunchedCli run;
  UniqueFd cli;
  std::optional<int> status;
  std::promise<bool> started;
  std::promise<void> release;
  std::thread starter([&] {
    try {
      run = launch_cli(request);
      cli = open_pidfd(run.cli());
    } catch (const CliError& error) {
      ADD_FAILURE() << diagnostic_text(error);
      started.set_value(false);
      return;
    }
    started.set_value(true);
    if (thread_ends) return;
    // A run is ended on the thread that started it.
    release.get_future().wait();
    run.end();
    status = run.read_reports();
  });
  if (!started.get_future().get() || !cli) {
    release.set_value();
    starter.join();
    FAIL() << "the run did not start";
  }
  if (thread_ends) {
    starter.join();
  } else {
    // The FIFO opens for writing once the CLI has it open for reading.
    UniqueFd line;
    for (const auto give_up = std::chrono::steady_clock::now() + 60s;
         !line && std::chrono::steady_clock::now() < give_up; std::this_thread::sleep_for(1ms)) {
      line = UniqueFd(::open(go.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    }
    EXPECT_TRUE(line && ::write(line.get(), "x\n", 2) == 2);
  }
  EXPECT_TRUE(exits_by(cli.get(), std::chrono::steady_clock::now() + 60s)) << "the CLI still runs";
  if (thread_ends) {
    run.end();
    status = run.read_reports();
  } else {
    release.set_value();
    starter.join();
  }
  ASSERT_TRUE(status);
  if (thread_ends) {
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << *status;
  } else {
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 7) << *status;
  }
}

INSTANTIATE_TEST_SUITE_P(RunCli, StartedOnAThread, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "ThatThreadEnds" : "ThatThreadLives"); });

}  // namespace
}  // namespace fdi
