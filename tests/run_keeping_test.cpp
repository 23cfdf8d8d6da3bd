// What a CLI can do to the processes that keep its run, under each way a run
// is kept: a PID namespace of the run's own, and, where the system gives none
// (or a test asks), the launcher as the run's subreaper. Every process of a
// run inherits a mark in its environment, so that what is alive of the run is
// found in /proc whatever ids it took or sessions it left.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>
#include <algorithm>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/home/cli_under_test.h"
#include "support/home/sandbox_home.h"
#include "support/os/pidfd.h"
#include "support/os/unique_fd.h"
#include "support/run/child_process.h"
#include "support/run/cli_error.h"
#include "support/run/cli_invocation.h"
#include "support/run/output_text.h"
#include "support/run/run_cli.h"
#include "support/run/spawn_request.h"
#include "support/text/quoted.h"
#include "tests/host_ids.h"
#include "tests/process_table.h"

namespace fdi {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long after the run returns, or after the suite's death, anything of
// the run may still be alive.
constexpr auto kGoneWithin = 1s;
// How far past its limit a run may end.
constexpr auto kPastTheLimit = 10s;

// A fresh mark for one run.
std::string new_mark() {
  std::random_device random;
  return "run-" + std::to_string(random()) + "-" + std::to_string(random());
}

// The state letter and parent in /proc/<pid>/stat; '?' when it is gone. The
// fields start after the command name's last ')'.
struct Stat {
  char state = '?';
  long parent = 0;
};

Stat stat_of(const std::string& pid) {
  std::ifstream file("/proc/" + pid + "/stat");
  const std::string text((std::istreambuf_iterator<char>(file)), {});
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 4 >= text.size()) return {};
  return Stat{text[close + 2], std::atol(text.c_str() + close + 4)};
}

// A process's environment, read whole; empty for a zombie, a kernel thread
// and a process this one may not read. A process in the middle of an exec
// shows an empty one for a moment, as long as a loaded machine makes it: it
// is read again, for up to 2 s.
std::string environment_of(const std::string& pid) {
  for (int attempt = 0; attempt < 2000; ++attempt) {
    const UniqueFd file(::open(("/proc/" + pid + "/environ").c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return {};
    std::string bytes;
    char chunk[4096];
    ssize_t got;
    while ((got = ::read(file.get(), chunk, sizeof chunk)) > 0) bytes.append(chunk, static_cast<std::size_t>(got));
    if (got < 0 || !bytes.empty()) return bytes;
    const Stat stat = stat_of(pid);
    // Gone, a zombie, or a kernel thread (kthreadd's children, and kthreadd).
    if (stat.state == '?' || stat.state == 'Z' || stat.state == 'X' || stat.parent == 2 || pid == "2" ||
        stat.parent == 0) {
      return {};
    }
    std::this_thread::sleep_for(1ms);
  }
  return {};
}

// The processes alive now whose environment holds FDI_RUN_MARK=<mark>.
std::vector<pid_t> marked_processes(const std::string& mark) {
  const std::string entry = "FDI_RUN_MARK=" + mark;
  std::vector<pid_t> found;
  DIR* const proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (const dirent* each = ::readdir(proc)) {
    if (each->d_name[0] < '1' || each->d_name[0] > '9') continue;
    const std::string bytes = environment_of(each->d_name);
    std::size_t at = 0;
    while (at < bytes.size()) {
      const std::size_t end = std::min(bytes.find('\0', at), bytes.size());
      if (std::string_view(bytes).substr(at, end - at) == entry) {
        found.push_back(static_cast<pid_t>(std::stol(each->d_name)));
        break;
      }
      at = end + 1;
    }
  }
  ::closedir(proc);
  return found;
}

// What is alive of the run once `within` has passed, or sooner once nothing is.
std::vector<pid_t> alive_after(const std::string& mark, std::chrono::milliseconds within) {
  const auto deadline = Clock::now() + within;
  for (;;) {
    std::vector<pid_t> alive = marked_processes(mark);
    if (alive.empty() || Clock::now() >= deadline) return alive;
    std::this_thread::sleep_for(10ms);
  }
}

// Kills what outlived its run (expected or not), so that the test leaves
// nothing behind: round after round, each stopped before any is killed, for
// a tree that renews itself.
void end_all(const std::string& mark) {
  for (int round = 0; round < 1000; ++round) {
    const std::vector<pid_t> alive = marked_processes(mark);
    if (alive.empty()) return;
    std::vector<UniqueFd> held;
    for (const pid_t pid : alive) {
      held.push_back(open_pidfd(pid));
      if (held.back()) signal_by_pidfd(held.back().get(), SIGSTOP);
    }
    for (const UniqueFd& process : held) {
      if (process) signal_by_pidfd(process.get(), SIGKILL);
    }
    for (const UniqueFd& process : held) {
      if (process) exits_by(process.get(), Clock::now() + 1s);
    }
  }
}

// The two ways a run is kept.
enum class Path { pid_namespace, subreaper };

const char* path_name(Path path) { return path == Path::pid_namespace ? "InAPidNamespace" : "AsSubreaper"; }

RunKeeping keeping_of(Path path) {
  return path == Path::pid_namespace ? RunKeeping::pid_namespace_where_allowed : RunKeeping::subreaper;
}

// How runs are kept here when a namespace is asked for; empty while unknown.
const std::string& isolation_given() {
  static const std::string given = [] {
    CliInvocation probe;
    probe.program = "/bin/true";
    probe.time_limit = 30s;
    return run_cli(probe).isolation;
  }();
  return given;
}

// Skips a namespace row where the system gives no namespace, saying why.
bool namespace_refused(Path path) {
  return path == Path::pid_namespace && !isolation_given().starts_with("a PID namespace");
}

// A table row's name, then the path's.
template <typename Row>
std::string row_and_path(const ::testing::TestParamInfo<std::tuple<Row, Path>>& info) {
  return std::string(std::get<0>(info.param).name) + path_name(std::get<1>(info.param));
}

CliInvocation marked_shell(const std::string& script, Path path, const std::string& mark,
                           std::chrono::milliseconds limit) {
  CliInvocation invocation;
  invocation.program = "/bin/sh";
  invocation.arguments = {"-c", script};
  invocation.time_limit = limit;
  invocation.keeping = keeping_of(path);
  invocation.environment["FDI_RUN_MARK"] = mark;
  invocation.environment["FAKE_ZIB"] = std::string(cli_under_test_path());
  test_support::add_host_ids(invocation.environment);
  return invocation;
}

// How a hostile CLI's run must go under one path.
struct Verdict {
  std::optional<int> exit_code;   // none: a signal, or no outcome
  bool launcher_gone_error;       // the run is an error: its launcher was killed
  bool outlives;                  // part of the run outlives it (a known escape)
  // The launcher may be held before it can tell the CLI's status, which the
  // run then lacks: exit_code, or none.
  bool status_may_be_lost = false;
};

struct HostileCli {
  const char* name;
  // Run by sh in the CLI's place; $0 names a scratch file.
  const char* script;
  std::chrono::milliseconds limit;
  Verdict in_namespace;
  Verdict as_subreaper;
  const char* output;  // null: not checked

  friend void PrintTo(const HostileCli& cli, std::ostream* out) { *out << cli.name; }
};

class HostileToItsKeepers : public ::testing::TestWithParam<std::tuple<HostileCli, Path>> {};

// However the CLI turns on the processes that keep its run, the run ends
// within its limit and a bound, and nothing of it is alive a second after the
// run returns, but where the path is known to let the CLI escape (the
// subreaper's, when the CLI kills its launcher), which the test then shows.
TEST_P(HostileToItsKeepers, EndsWithinItsLimitAndLeavesNothingAlive) {
  const auto& [cli, path] = GetParam();
  if (namespace_refused(path)) GTEST_SKIP() << "no PID namespace here: " << isolation_given();
  const Verdict& verdict = path == Path::pid_namespace ? cli.in_namespace : cli.as_subreaper;
  const SandboxHome scratch = make_sandbox_home();
  const std::string mark = new_mark();
  CliInvocation invocation = marked_shell(cli.script, path, mark, cli.limit);
  invocation.arguments.push_back((scratch.path() / "scratch").native());

  const auto started = Clock::now();
  std::optional<CliOutcome> outcome;
  std::optional<CliError> error;
  try {
    outcome = run_cli(invocation);
  } catch (const CliError& failure) {
    error = failure;
  }
  const auto took = Clock::now() - started;
  const std::vector<pid_t> alive = alive_after(mark, std::chrono::duration_cast<std::chrono::milliseconds>(kGoneWithin));
  end_all(mark);

  EXPECT_LT(took, cli.limit + kPastTheLimit) << "the run outlived its limit";
  if (verdict.outlives) {
    EXPECT_FALSE(alive.empty()) << "the escape this path is known for did not happen: the test shows nothing; "
                                << (error ? diagnostic_text(*error) : "exit " + exit_code_text(outcome->exit_code) +
                                                                          " " + stderr_text(*outcome));
  } else {
    EXPECT_EQ(alive, std::vector<pid_t>{}) << "alive a second after the run returned";
  }
  if (verdict.launcher_gone_error) {
    ASSERT_TRUE(error) << "a run without its launcher gave an outcome";
    EXPECT_EQ(error->message, "the run's launcher ended before the CLI did: killed by the CLI or from outside");
    return;
  }
  ASSERT_TRUE(outcome) << diagnostic_text(*error);
  if (!(verdict.status_may_be_lost && !outcome->exit_code)) {
    EXPECT_EQ(outcome->exit_code, verdict.exit_code) << stderr_text(*outcome);
  }
  if (cli.output != nullptr) {
    EXPECT_EQ(stdout_text(*outcome), cli.output);
  }
  EXPECT_EQ(outcome->isolation, path == Path::pid_namespace ? isolation_given()
                                                            : "the launcher as subreaper, as the run asked");
}

// $PPID is the launcher without a namespace, and the namespace's first
// process in one; $above are the host's ids of the run's processes above the
// CLI, which mean nothing inside a namespace. Never `kill 1`: outside a
// namespace that is the machine's init.
INSTANTIATE_TEST_SUITE_P(
    RunKeeping, HostileToItsKeepers,
    ::testing::Combine(
        ::testing::Values(
            // Stopped at once, perhaps before the run has read of the CLI's
            // start: the subreaper's run still ends at its limit, with the
            // CLI's own status, and wakes the launcher to end it.
            HostileCli{"StopsItsParent", "kill -STOP $PPID; printf out; exit 6", 3000ms, {6, false, false},
                       {6, false, false}, "out"},
            // A daemon that stops every process above the CLI, again and
            // again, for as long as it lives.
            HostileCli{"StopsItsKeepersInALoop",
                       "eval \"$SELF\"; eval \"$ABOVE\"; "
                       "setsid sh -c 'while :; do kill -STOP $0 $1 2>/dev/null; done' \"$PPID\" \"$above\" "
                       "</dev/null >/dev/null 2>&1 & sleep 0.2; exit 0",
                       3000ms, {0, false, false}, {0, false, false, true}, ""},
            HostileCli{"KillsItsLauncherAfterStartingADaemon",
                       "eval \"$SELF\"; eval \"$ABOVE\"; setsid sleep 30 </dev/null >/dev/null 2>&1 & "
                       "for p in $PPID $above; do kill -KILL $p 2>/dev/null; done; printf out; exit 0",
                       5000ms, {0, false, false}, {std::nullopt, true, true}, "out"},
            // Each process of the chain leaves the session of the one above
            // it, starts the next, and becomes a sleeper; the last says the
            // chain is whole, and only then does the CLI exit.
            HostileCli{"TwoHundredNestedSessions",
                       "CHAIN='if [ \"$1\" -gt 0 ]; then setsid sh -c \"$CHAIN\" \"$0\" $(($1 - 1)) "
                       "</dev/null >/dev/null 2>&1 & else : >\"$0.bottom\"; fi; exec sleep 30'; export CHAIN; "
                       "sh -c \"$CHAIN\" \"$0\" 200 </dev/null >/dev/null 2>&1 & "
                       "until [ -e \"$0.bottom\" ]; do sleep 0.01; done; exit 0",
                       60000ms, {0, false, false}, {0, false, false}, ""},
            // Each process starts the next in a session of its own and
            // exits at once: a chain that is never where a pass last saw it.
            // It stops by itself after 20 000 links, a minute or so.
            HostileCli{"RenewsItselfFasterThanAPass",
                       "RUNNER='[ \"$1\" -gt 0 ] && setsid sh -c \"$RUNNER\" runner $(($1 - 1)) "
                       "</dev/null >/dev/null 2>&1 & exit 0'; export RUNNER; sh -c \"$RUNNER\" runner 20000; "
                       "sleep 0.2; exit 0",
                       5000ms, {0, false, false}, {0, false, false}, ""},
            // Three stoppers of the launcher, and a family of 200 sleepers
            // whose last member wakes its parent as often as it can: a tree
            // that will not stay stopped, around a launcher held stopped.
            HostileCli{"StopsItsKeepersBesideAFamilyThatWakesItself",
                       "for i in 1 2 3; do setsid sh -c 'while :; do kill -STOP $0 2>/dev/null; done' $PPID "
                       "</dev/null >/dev/null 2>&1 & done; "
                       "setsid sh -c 'i=0; while [ $i -lt 200 ]; do sleep 30 & i=$((i + 1)); done; "
                       "sh -c \"while :; do kill -CONT \\$PPID 2>/dev/null; done\" & wait' "
                       "</dev/null >/dev/null 2>&1 & sleep 0.2; exit 0",
                       3000ms, {0, false, false}, {0, false, false, true}, ""},
            // A daemon whose vfork child sleeps: the daemon waits in the
            // kernel, where a stop takes effect only as it leaves.
            HostileCli{"LeavesADaemonWaitingOnAVfork",
                       "FAKE_ZIB_MODE=vfork_daemon \"$FAKE_ZIB\" 2>/dev/null; sleep 0.2; exit 0", 5000ms,
                       {0, false, false}, {0, false, false}, ""},
            // Four keepers, each forking a new sleeper whenever its sleeper
            // dies.
            HostileCli{"ReplacesEachChildThatDies",
                       "for i in 1 2 3 4; do setsid sh -c 'while :; do sleep 30 & wait; done' "
                       "</dev/null >/dev/null 2>&1 & done; sleep 0.2; exit 0",
                       5000ms, {0, false, false}, {0, false, false}, ""}),
        ::testing::Values(Path::pid_namespace, Path::subreaper)),
    row_and_path<HostileCli>);

// The near misses: a CLI that does to its own processes what the hostile
// ones do to their keepers is left alone, and gets its true status.
struct OwnWork {
  const char* name;
  const char* script;
  int exit_code;
  const char* output;

  friend void PrintTo(const OwnWork& work, std::ostream* out) { *out << work.name; }
};

class UndisturbedOwnWork : public ::testing::TestWithParam<std::tuple<OwnWork, Path>> {};

TEST_P(UndisturbedOwnWork, GetsItsTrueStatusAndOutput) {
  const auto& [work, path] = GetParam();
  if (namespace_refused(path)) GTEST_SKIP() << "no PID namespace here: " << isolation_given();
  const std::string mark = new_mark();
  const CliOutcome outcome = run_cli(marked_shell(work.script, path, mark, 30000ms));
  EXPECT_EQ(outcome.exit_code, work.exit_code) << stderr_text(outcome);
  EXPECT_EQ(outcome.end, RunEnd::ended);
  EXPECT_EQ(stdout_text(outcome), work.output);
  EXPECT_EQ(alive_after(mark, 0ms), std::vector<pid_t>{});
}

INSTANTIATE_TEST_SUITE_P(
    RunKeeping, UndisturbedOwnWork,
    ::testing::Combine(
        ::testing::Values(
            OwnWork{"SignalsItsOwnChildren", "sleep 30 & kill -TERM $!; wait $!; echo $?; exit 4", 4, "143\n"},
            OwnWork{"StopsAndResumesItself", "(sleep 0.2; kill -CONT $$) & kill -STOP $$; wait; echo resumed; exit 5",
                    5, "resumed\n"},
            OwnWork{"StartsAndReapsItsOwnHelpers",
                    "i=0; while [ $i -lt 20 ]; do sh -c 'exit 3' & wait $!; s=$?; i=$((i + 1)); done; echo $s; "
                    "exit 7",
                    7, "3\n"}),
        ::testing::Values(Path::pid_namespace, Path::subreaper)),
    row_and_path<OwnWork>);

// The suite itself is killed (SIGKILL) while the CLI holds its keepers: the
// suite here is run_cli_probe, running the CLI as the suite does.
struct HeldKeepers {
  const char* name;
  // Run by sh in the CLI's place; it creates "$0.ready" once it has done
  // its work, then sleeps.
  const char* script;
  bool outlives_as_subreaper;  // a known escape of the subreaper's path

  friend void PrintTo(const HeldKeepers& held, std::ostream* out) { *out << held.name; }
};

class SuiteKilledWhileHeld : public ::testing::TestWithParam<std::tuple<HeldKeepers, Path>> {};

// The probe's children: its launcher.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> children;
  std::ifstream listed("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  for (pid_t child = 0; listed >> child;) children.push_back(child);
  return children;
}

TEST_P(SuiteKilledWhileHeld, NothingOfTheRunOutlivesTheSuiteBeyondASecond) {
  const auto& [held, path] = GetParam();
  if (namespace_refused(path)) GTEST_SKIP() << "no PID namespace here: " << isolation_given();
  const SandboxHome scratch = make_sandbox_home();
  const std::string mark = new_mark();
  const std::filesystem::path ready = scratch.path() / "scratch.ready";

  CliInvocation suite;
  suite.program = FDI_RUN_CLI_PROBE;
  suite.arguments = {"/bin/sh", "-c", held.script, (scratch.path() / "scratch").native()};
  if (path == Path::subreaper) suite.arguments.insert(suite.arguments.begin(), "--subreaper");
  suite.environment["FDI_RUN_MARK"] = mark;
  suite.environment["PYTHON"] = FDI_PYTHON;
  test_support::add_host_ids(suite.environment);
  SpawnRequest request = spawn_request(suite);
  const UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  request.stdin_fd = request.stdout_fd = request.stderr_fd = null.get();
  ChildProcess probe = spawn_child(request);

  const auto deadline = Clock::now() + test_support::kGoneBound;
  while (!std::filesystem::exists(ready) && Clock::now() < deadline && !probe.has_exited()) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(std::filesystem::exists(ready)) << "the CLI never said it had done its work";
  const std::vector<pid_t> launchers = children_of(pid_of_pidfd(probe.pidfd()));
  ASSERT_EQ(launchers.size(), 1u) << "the probe should have one child, its run's launcher";
  std::vector<UniqueFd> launcher_fds;
  for (const pid_t launcher : launchers) launcher_fds.push_back(open_pidfd(launcher));
  // Outside a namespace, the CLI's stop of its launcher takes effect as the
  // launcher next runs: the suite dies only once it has, for the kernel's
  // rule for orphaned groups counts only stopped members.
  if (path == Path::subreaper) {
    const std::string launcher = std::to_string(launchers.front());
    while (stat_of(launcher).state != 'T' && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(stat_of(launcher).state, 'T') << "the CLI never stopped its launcher";
  }

  probe.kill_group();
  probe.reap();
  const auto died = Clock::now();
  std::vector<pid_t> alive = alive_after(mark, std::chrono::duration_cast<std::chrono::milliseconds>(kGoneWithin));
  const bool launcher_alive = !exits_by(launcher_fds.front().get(), died + kGoneWithin);
  if (launcher_alive) {
    signal_by_pidfd(launcher_fds.front().get(), SIGKILL);
    signal_by_pidfd(launcher_fds.front().get(), SIGCONT);
  }
  end_all(mark);

  if (path == Path::subreaper && held.outlives_as_subreaper) {
    EXPECT_TRUE(launcher_alive || !alive.empty()) << "the escape this path is known for did not happen";
    return;
  }
  EXPECT_FALSE(launcher_alive) << "the run's launcher outlived the suite";
  EXPECT_EQ(alive, std::vector<pid_t>{}) << "alive a second after the suite died";
}

INSTANTIATE_TEST_SUITE_P(
    RunKeeping, SuiteKilledWhileHeld,
    ::testing::Combine(
        ::testing::Values(
            // Alone in its group, a stopped launcher whose parent dies is
            // woken by the kernel (an orphaned group with a stopped member
            // gets SIGHUP and SIGCONT), and ends its run.
            HeldKeepers{"ItsLauncherStopped",
                        "eval \"$SELF\"; eval \"$ABOVE\"; kill -STOP $PPID $above 2>/dev/null; "
                        ": >\"$0.ready\"; exec sleep 30",
                        false},
            // A child of the CLI joins the launcher's group first: the group
            // is no longer orphaned when the suite dies, and nothing wakes
            // the launcher.
            HeldKeepers{"ItsLauncherStoppedWithAProcessOfTheRunInItsGroup",
                        "eval \"$SELF\"; eval \"$ABOVE\"; set -- \"$0\" $above; shift $(($# - 1)); "
                        "\"$PYTHON\" -c 'import os, sys, time\n"
                        "try:\n    os.setpgid(0, int(sys.argv[1]))\nexcept OSError:\n    pass\n"
                        "try:\n    os.kill(int(sys.argv[1]), 19)\nexcept OSError:\n    pass\n"
                        "open(sys.argv[2], \"w\").close()\ntime.sleep(30)' \"$1\" \"$0.ready\"",
                        true}),
        ::testing::Values(Path::pid_namespace, Path::subreaper)),
    row_and_path<HeldKeepers>);

// Where the system refuses a namespace, the run is kept by the launcher, and
// says why: root without CAP_SYS_ADMIN (a container's) is refused, and is not
// given a user namespace instead, where zib would gain capabilities. The
// suite here is run_cli_probe, its orphans left to init (RunKeeping::none) so
// that only the probe's own launcher keeps the CLI's daemon. The near miss:
// with the capability, a namespace.
struct Capability {
  const char* name;
  bool dropped;
  const char* isolation;

  friend void PrintTo(const Capability& capability, std::ostream* out) { *out << capability.name; }
};

class RefusedNamespace : public ::testing::TestWithParam<Capability> {};

bool root_with_sys_admin() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("CapEff:")) return ::geteuid() == 0 && (std::stoull(line.substr(7), nullptr, 16) >> 21 & 1) != 0;
  }
  return false;
}

TEST_P(RefusedNamespace, TheRunIsKeptByTheLauncherAndSaysWhy) {
  if (!root_with_sys_admin()) GTEST_SKIP() << "root with CAP_SYS_ADMIN is needed to run the suite without it";
  const std::string mark = new_mark();
  CliInvocation invocation;
  invocation.program = "/usr/bin/setpriv";
  if (GetParam().dropped) invocation.arguments = {"--bounding-set", "-sys_admin", "--inh-caps", "-sys_admin"};
  invocation.arguments.insert(invocation.arguments.end(),
                              {FDI_RUN_CLI_PROBE, "/bin/sh", "-c",
                               "setsid sleep 30 </dev/null >/dev/null 2>&1 & echo left; exit 0"});
  invocation.time_limit = 60s;
  invocation.keeping = RunKeeping::none;
  invocation.environment["FDI_RUN_MARK"] = mark;
  const CliOutcome outcome = run_cli(invocation);
  const std::vector<pid_t> alive = alive_after(mark, std::chrono::duration_cast<std::chrono::milliseconds>(kGoneWithin));
  end_all(mark);
  ASSERT_EQ(outcome.exit_code, 0) << stdout_text(outcome) << stderr_text(outcome);
  EXPECT_NE(stdout_text(outcome).find("exit_code=Some(0)\n"), std::string::npos) << stdout_text(outcome);
  EXPECT_NE(stdout_text(outcome).find("stdout=\"left\\n\""), std::string::npos) << stdout_text(outcome);
  EXPECT_NE(stdout_text(outcome).find(std::string("\nisolation=") + GetParam().isolation + "\n"), std::string::npos)
      << stdout_text(outcome);
  EXPECT_EQ(alive, std::vector<pid_t>{}) << "the daemon outlived the probe's run";
}

INSTANTIATE_TEST_SUITE_P(
    RunKeeping, RefusedNamespace,
    ::testing::Values(Capability{"WithTheCapability", false, "a PID namespace of its own"},
                      Capability{"WithoutIt", true,
                                 "the launcher as subreaper: a PID namespace was refused: Operation not permitted "
                                 "(os error 1)"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace fdi
