// The suite interrupted while a CLI runs: it kills the CLI's process group and
// every process the CLI left, removes every home, and dies by the signal it was
// sent, promptly. The suite is run without adopting its orphans
// (run_suite), so that whatever it leaves running goes to init, and shows.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include "support/home/file_system.h"
#include "support/home/sandbox_home.h"
#include "support/os/home_lock.h"
#include "support/os/pidfd.h"
#include "support/os/unique_fd.h"
#include "tests/held_access.h"
#include "tests/process_table.h"
#include "tests/suite_runs.h"

namespace fdi::test_support {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The listener case: its CLI run has 15 s, far more than any of this takes.
const std::string kCase = "scan_emits_file_drop_event";

// The fake CLI's first run once it has written the key, or none after 60 s,
// a safety bound: the CLI's own run has 15 s.
std::optional<TraceRecord> traced_run_with(const std::filesystem::path& trace, const std::string& key) {
  const auto give_up = Clock::now() + 60s;
  while (Clock::now() < give_up) {
    const std::vector<TraceRecord> runs = read_trace(trace);
    if (!runs.empty() && runs.front().count(key) != 0) return runs.front();
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

// The suite seen from outside while it runs, through /proc and a pidfd that
// names it and no other however its id is reused. Its threads all block the
// signals it handles but one, which takes them one at a time and, once it has
// killed what was under way, unblocks them for the clean-up.
class WatchedSuite {
 public:
  explicit WatchedSuite(pid_t pid) : pid_(pid), pidfd_(open_pidfd(pid)) {}

  bool ended() const { return ends_by(Clock::now()); }
  bool ends_by(Clock::time_point deadline) const { return !pidfd_ || exits_by(pidfd_.get(), deadline); }
  void signal(int signal_number) const { signal_by_pidfd(pidfd_.get(), signal_number); }
  pid_t pid() const { return pid_; }
  // Readable once the suite has ended.
  int pidfd() const { return pidfd_.get(); }

  // Waits until the state holds (true) or the suite ended (false). 60 s is a
  // safety bound: every state waited for comes within moments.
  template <typename State>
  bool wait_until(State state) const {
    for (const auto give_up = Clock::now() + 60s; Clock::now() < give_up; std::this_thread::sleep_for(1ms)) {
      if (ended()) return false;
      const bool holds = state();
      // Read from the suite only while it lived, and not from a stranger given its id.
      if (ended()) return false;
      if (holds) return true;
    }
    ADD_FAILURE() << "the suite never got to the state waited for";
    return false;
  }

  // Sent to the suite as a whole and not yet taken by it.
  bool pending(int signal_number) const { return has(status_mask(pid_, "ShdPnd:"), signal_number); }
  bool ignored(int signal_number) const { return has(status_mask(pid_, "SigIgn:"), signal_number); }
  bool blocked_by_all(int signal_number) const {
    return std::ranges::all_of(threads(), [&](pid_t tid) { return has(status_mask(tid, "SigBlk:"), signal_number); });
  }
  bool blocked_by_none(int signal_number) const {
    return std::ranges::none_of(threads(), [&](pid_t tid) { return has(status_mask(tid, "SigBlk:"), signal_number); });
  }


 private:
  static bool has(std::uint64_t mask, int signal_number) { return (mask >> (signal_number - 1) & 1) != 0; }

  // A signal mask from /proc/<id>/status, where id may be a thread's.
  static std::uint64_t status_mask(pid_t id, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(id) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with(field)) return std::stoull(line.substr(field.size()), nullptr, 16);
    }
    return 0;
  }

  std::vector<pid_t> threads() const {
    std::vector<pid_t> tids;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task", error)) {
      tids.push_back(std::stoi(task.path().filename().native()));
    }
    return tids;
  }

  pid_t pid_;
  UniqueFd pidfd_;
};

struct Interruption {
  const char* name;
  int signal_number;
  const char* fake_mode;
  const char* ready_key;  // in the trace once the CLI is in the state to interrupt

  friend void PrintTo(const Interruption& interruption, std::ostream* out) { *out << interruption.name; }
};

class InterruptedSuite : public ::testing::TestWithParam<Interruption> {};

// What the fake CLI left running once the kills under way are done, killed
// so that one failure does not linger into the next test; empty when nothing
// was left.
std::vector<pid_t> left_running(const TraceRecord& cli) {
  std::vector<pid_t> pids = {std::stoi(cli.at("pid"))};
  for (const char* key : {"holder", "daemon", "escapee"}) {
    if (cli.count(key) != 0) pids.push_back(std::stoi(cli.at(key)));
  }
  std::vector<pid_t> running = survivors(pids);
  for (const pid_t pid : running) ::kill(pid, SIGKILL);
  return running;
}

TEST_P(InterruptedSuite, KillsTheCliRemovesTheHomeAndDiesByTheSignal) {
  const Interruption& param = GetParam();
  std::optional<TraceRecord> cli;
  Clock::time_point signalled;
  SuiteOptions options;
  options.fake_mode = param.fake_mode;
  options.while_running = [&](const std::filesystem::path& trace) {
    cli = traced_run_with(trace, param.ready_key);
    if (!cli) return;
    signalled = Clock::now();
    ::kill(std::stoi(cli->at("suite")), param.signal_number);
  };
  const SuiteRun run = run_suite(FDI_FAKE_SUITE, {"--gtest_filter=file_drop_integration." + kCase}, options);
  const auto ended = Clock::now();

  ASSERT_TRUE(cli) << "the CLI never got going: " << run.output;
  EXPECT_EQ(run.outcome.terminating_signal, param.signal_number) << run.output;
  // A suite that went on would end only once the run's 15 s limit, or the
  // interrupt's 15 s wait for the launchers, ran out; one that did not takes
  // moments, far below this even on a loaded machine.
  EXPECT_LT(ended - signalled, 10s) << "the suite went on after the signal";
  EXPECT_TRUE(run.left_in_tmpdir.empty()) << "left behind: " << run.left_in_tmpdir.front();
  EXPECT_EQ(group_survivors(std::stoi(cli->at("pid"))), std::vector<pid_t>{});
  EXPECT_EQ(left_running(*cli), std::vector<pid_t>{});
}

INSTANTIATE_TEST_SUITE_P(
    EverySignal, InterruptedSuite,
    ::testing::Values(Interruption{"IntWhileTheCliSleeps", SIGINT, "hang", "pid"},
                      Interruption{"TermWhileTheCliSleeps", SIGTERM, "hang", "pid"},
                      Interruption{"HupWhileTheCliSleeps", SIGHUP, "hang", "pid"},
                      Interruption{"IntWhileABackgroundChildHoldsTheOutput", SIGINT, "holder", "holder"},
                      Interruption{"TermWhileABackgroundChildHoldsTheOutput", SIGTERM, "holder", "holder"},
                      Interruption{"HupWhileABackgroundChildHoldsTheOutput", SIGHUP, "holder", "holder"},
                      Interruption{"IntWithADaemonLeftBehind", SIGINT, "daemon,hang", "daemon"},
                      Interruption{"TermWithADaemonLeftBehind", SIGTERM, "daemon,hang", "daemon"}),
    [](const auto& info) { return std::string(info.param.name); });

// A closing terminal sends its signal twice, a fraction of a millisecond apart.
// The second may cut the clean-up short, but only once the CLI and everything
// it left have been killed.
TEST_F(InterruptedSuite, ASecondSignalWithinAMillisecondNeverLeavesTheCliRunning) {
  constexpr int kRounds = 100;
  std::mt19937 random{std::random_device{}()};
  std::uniform_int_distribution<int> delay_us(0, 1000);
  for (int round = 0; round < kRounds; ++round) {
    const int delay = delay_us(random);
    std::optional<TraceRecord> cli;
    SuiteOptions options;
    options.fake_mode = "daemon,escapee,hang";
    options.while_running = [&](const std::filesystem::path& trace) {
      cli = traced_run_with(trace, "escapee");
      if (!cli) return;
      const pid_t suite = std::stoi(cli->at("suite"));
      ::kill(suite, SIGHUP);
      const auto second = Clock::now() + std::chrono::microseconds(delay);
      while (Clock::now() < second) {
      }
      ::kill(suite, SIGHUP);
    };
    const SuiteRun run = run_suite(FDI_FAKE_SUITE, {"--gtest_filter=file_drop_integration." + kCase}, options);
    ASSERT_TRUE(cli) << "round " << round << ": the CLI never got going: " << run.output;
    EXPECT_EQ(run.outcome.terminating_signal, SIGHUP) << "round " << round << ", second signal after " << delay
                                                      << " us: " << run.output;
    EXPECT_EQ(left_running(*cli), std::vector<pid_t>{})
        << "round " << round << ", second signal after " << delay << " us";
  }
}

// A second signal while the clean-up is under way: once as soon as the first
// was taken, while the handled signals may still be blocked, and once more
// after they were unblocked, while the home goes, its removal held (fanotify)
// on the way into its litter until the signal was sent and taken.
// A second SIGINT or SIGTERM ends the suite by that signal at once, the home
// left half done. A SIGHUP does not: after an interrupt it means the terminal
// went away, and the clean-up goes on to its end. Neither does a signal
// ignored when the suite started, which is not among those it handles.
struct SecondSignal {
  const char* name;
  bool int_ignored_at_start;
  int first;
  int second;
  bool cuts_the_clean_up_short;

  friend void PrintTo(const SecondSignal& row, std::ostream* out) { *out << row.name; }
};

class SecondSignalDuringTheCleanUp : public ::testing::TestWithParam<SecondSignal> {};

TEST_P(SecondSignalDuringTheCleanUp, EndsTheSuiteAtOnceOnlyWhenTheUserInsists) {
  const SecondSignal& param = GetParam();
  if (HeldAccess::refused_here()) {
    GTEST_SKIP() << "holding the clean-up until the second signal was sent takes CAP_SYS_ADMIN";
  }
  std::optional<TraceRecord> cli;
  std::string not_held;
  int second_sent = 0;
  SuiteOptions options;
  options.fake_mode = "litter=20000,hang";
  options.while_running = [&](const std::filesystem::path& trace) {
    cli = traced_run_with(trace, "littered");
    if (!cli) return;
    const WatchedSuite suite(std::stoi(cli->at("suite")));
    // The removal opens each directory before it empties it.
    HeldAccess litter(std::filesystem::path(cli->at("HOME")) / "litter", FAN_OPEN_PERM | FAN_ONDIR);
    not_held = litter.error();
    suite.signal(param.first);
    if (!not_held.empty()) return;
    // Of two signals pending at once the suite takes the lower-numbered
    // first, which would make the second the first.
    if (!suite.wait_until([&] { return !suite.pending(param.first); })) return;
    suite.signal(param.second);
    ++second_sent;
    // Once the suite has run on and taken the one before, or died of it, and
    // unblocked the signals for the clean-up.
    if (!suite.wait_until([&] { return !suite.pending(param.second) && !suite.blocked_by_all(param.first); })) {
      return;
    }
    // 60 s is a safety bound: the clean-up comes to the litter within moments.
    std::optional<HeldAccess::Access> entered;
    while ((entered = litter.next(Clock::now() + 60s, suite.pidfd())) && entered->pid != suite.pid()) {
      litter.allow(*entered);
    }
    if (!entered) return;
    suite.signal(param.second);
    ++second_sent;
    // Once sent, the signal is the suite's: one it dies of has ended it at
    // once; one it ignores waits, pending, for the removal to go on.
    litter.allow(*entered);
  };
  const std::vector<std::string> arguments = {"--gtest_filter=file_drop_integration." + kCase};
  const SuiteRun run =
      param.int_ignored_at_start
          ? run_suite("/bin/sh", {"-c", "trap '' INT; exec \"$0\" \"$@\"", FDI_FAKE_SUITE, arguments.front()}, options)
          : run_suite(FDI_FAKE_SUITE, arguments, options);
  ASSERT_TRUE(cli) << run.output;
  ASSERT_EQ(not_held, "") << "the removal could not be held";
  EXPECT_EQ(left_running(*cli), std::vector<pid_t>{});
  if (param.cuts_the_clean_up_short) {
    EXPECT_EQ(second_sent, 1) << "the suite outlived the second signal";
    EXPECT_EQ(run.outcome.terminating_signal, param.second) << run.output;
    EXPECT_FALSE(run.left_in_tmpdir.empty()) << "the clean-up ran to its end before the second signal took effect";
  } else {
    EXPECT_EQ(second_sent, 2) << "the suite ended before its clean-up came to the litter";
    EXPECT_EQ(run.outcome.terminating_signal, param.first) << "after " << second_sent << " second signals";
    EXPECT_TRUE(run.left_in_tmpdir.empty()) << "the clean-up was cut short";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Suite, SecondSignalDuringTheCleanUp,
    ::testing::Values(SecondSignal{"IntAfterTerm", false, SIGTERM, SIGINT, true},
                      SecondSignal{"TermAfterInt", false, SIGINT, SIGTERM, true},
                      SecondSignal{"IntAfterHup", false, SIGHUP, SIGINT, true},
                      SecondSignal{"HupAfterInt", false, SIGINT, SIGHUP, false},
                      SecondSignal{"HupAfterTerm", false, SIGTERM, SIGHUP, false},
                      SecondSignal{"HupAfterHup", false, SIGHUP, SIGHUP, false},
                      SecondSignal{"IntIgnoredAtStartAfterTerm", true, SIGTERM, SIGINT, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A suite that dies without a word leaves its home; the next suite to make a
// home in that temporary directory removes it, and spares a living suite's
// home and whatever it did not make.
struct SuiteDeath {
  const char* name;
  const char* fake_mode;
  const char* ready_key;
  // Sent to the suite, each after the one before has ended the run's launcher
  // (an interrupt ends the runs, then removes the homes), the last SIGKILL.
  std::vector<int> signals;
  // Run with permission bits in force (as root without capabilities).
  bool unprivileged = false;

  friend void PrintTo(const SuiteDeath& death, std::ostream* out) { *out << death.name; }
};

class DeadSuite : public ::testing::TestWithParam<SuiteDeath> {};

TEST_P(DeadSuite, LeavesHomesTheNextSuiteRemoves) {
  const SuiteDeath& param = GetParam();
  const SandboxHome scratch = make_unique_directory(std::filesystem::temp_directory_path());
  const std::filesystem::path tmpdir = scratch.path() / "shared";
  std::filesystem::create_directory(tmpdir);

  std::optional<TraceRecord> cli;
  bool died_in_time = false;
  SuiteOptions dying;
  dying.tmpdir = tmpdir.native();
  dying.fake_mode = param.fake_mode;
  dying.unprivileged = param.unprivileged;
  dying.while_running = [&](const std::filesystem::path& trace) {
    cli = traced_run_with(trace, param.ready_key);
    if (!cli) return;
    const WatchedSuite suite(std::stoi(cli->at("suite")));
    const UniqueFd launcher = open_pidfd(std::stoi(cli->at("launcher")));
    for (const int s : param.signals) {
      suite.signal(s);
      if (s != SIGKILL) exits_by(launcher.get(), Clock::now() + kGoneBound);
    }
    // A zombie counts as dead: the suite is the runner's to reap.
    died_in_time = suite.ends_by(Clock::now() + kGoneBound);
  };
  const SuiteRun died = run_suite(FDI_FAKE_SUITE, {"--gtest_filter=file_drop_integration." + kCase}, dying);
  ASSERT_TRUE(cli) << died.output;
  ASSERT_TRUE(died_in_time) << died.output;
  // Nothing of the run lives on once the kills the suite's death set off are
  // done: the CLI, what it left, the run's launcher and the CLI's parent (the
  // first process of the run's PID namespace, or the launcher itself).
  std::vector<pid_t> of_the_run = {std::stoi(cli->at("pid")), std::stoi(cli->at("ppid")),
                                   std::stoi(cli->at("launcher"))};
  for (const char* key : {"holder", "daemon", "escapee"}) {
    if (cli->count(key) != 0) of_the_run.push_back(std::stoi(cli->at(key)));
  }
  EXPECT_EQ(survivors(of_the_run), std::vector<pid_t>{}) << "alive long after the suite died";
  left_running(*cli);
  ASSERT_EQ(died.outcome.terminating_signal, SIGKILL) << died.output;
  const std::filesystem::path dead_home = cli->at("HOME");
  ASSERT_TRUE(std::filesystem::exists(dead_home)) << "nothing was left to remove";

  // A living suite's home, marked and held, and a directory no suite made.
  const std::filesystem::path living = tmpdir / ".tmpLive01";
  std::filesystem::create_directory(living);
  struct stat status {};
  ASSERT_EQ(::stat(living.c_str(), &status), 0);
  const std::filesystem::path living_lock = tmpdir / ".tmpLive01.lock";
  write_file(living_lock, home_lock_text(FileIdentity{status.st_dev, status.st_ino}));
  const UniqueFd held(::open(living_lock.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
  const std::filesystem::path foreign = tmpdir / ".tmpForeig";
  std::filesystem::create_directory(foreign);

  SuiteOptions next;
  next.tmpdir = tmpdir.native();
  const SuiteRun run = run_suite(
      FDI_FAKE_SUITE, {"--gtest_filter=file_drop_integration.psyche_download_appends_pending_commune"}, next);
  EXPECT_EQ(run.outcome.exit_code, 0) << run.output;
  std::vector<std::filesystem::path> left = list_directory(tmpdir, SIZE_MAX).entries;
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::filesystem::path>{foreign, living, living_lock}));
}

INSTANTIATE_TEST_SUITE_P(
    Suite, DeadSuite,
    ::testing::Values(SuiteDeath{"KilledWhileTheCliHangs", "hang", "pid", {SIGKILL}},
                      SuiteDeath{"KilledWhileItsDaemonRuns", "daemon,hang", "daemon", {SIGKILL}},
                      SuiteDeath{"KilledDuringAHomesRemoval", "litter=20000,hang", "littered", {SIGTERM, SIGKILL}},
                      SuiteDeath{"KilledUnprivilegedWhileItsDaemonRuns", "daemon,hang", "daemon", {SIGKILL}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A CLI that leaves a daemon and exits: the case is over at once, and so is
// the daemon.
TEST_F(InterruptedSuite, NoDaemonOfTheCliOutlivesItsCase) {
  const SuiteRun run = run_suite_case(FDI_FAKE_SUITE, "psyche_download_appends_pending_commune", "daemon");
  ASSERT_EQ(run.cli_runs.size(), 1u) << run.output;
  ASSERT_EQ(run.cli_runs.front().count("daemon"), 1u) << run.output;
  EXPECT_EQ(run.outcome.exit_code, 0) << run.output;
  EXPECT_EQ(left_running(run.cli_runs.front()), std::vector<pid_t>{});
}

// A parent may start the suite with SIGCHLD ignored, which exec keeps: the
// suite takes the default back, or the kernel would reap each CLI before its
// run could, and every case would fail to wait for it.
TEST_F(InterruptedSuite, ASuiteStartedWithChildSignalsIgnoredStillWaitsForItsCli) {
  const SuiteRun run = run_suite("/usr/bin/perl",
                                 {"-e", "$SIG{CHLD} = 'IGNORE'; exec @ARGV or die", FDI_FAKE_SUITE,
                                  "--gtest_filter=file_drop_integration.psyche_download_appends_pending_commune"},
                                 {});
  ASSERT_EQ(run.cli_runs.size(), 1u) << run.output;
  EXPECT_EQ(run.outcome.exit_code, 0) << run.output;
}

// A shell starts its background jobs with SIGINT ignored; such a suite keeps
// ignoring it, and still ends cleanly on another signal.
TEST_F(InterruptedSuite, ASignalIgnoredAtStartStaysIgnored) {
  std::optional<TraceRecord> cli;
  std::atomic<bool> survived_sigint = false;
  SuiteOptions options;
  options.fake_mode = "hang";
  options.while_running = [&](const std::filesystem::path& trace) {
    cli = traced_run_with(trace, "pid");
    if (!cli) return;
    const WatchedSuite suite(std::stoi(cli->at("suite")));
    suite.signal(SIGINT);
    // Ignored and blocked by no thread, a SIGINT is gone as it is sent: none
    // can be waiting to be taken.
    survived_sigint = suite.ignored(SIGINT) && suite.blocked_by_none(SIGINT) && !suite.pending(SIGINT) &&
                      !suite.ended() && still_running(std::stoi(cli->at("pid")), 0ms);
    suite.signal(SIGTERM);
  };
  const SuiteRun run = run_suite("/bin/sh",
                                 {"-c", "trap '' INT; exec \"$0\" \"$@\"", FDI_FAKE_SUITE,
                                  "--gtest_filter=file_drop_integration." + kCase},
                                 options);
  ASSERT_TRUE(cli) << run.output;
  EXPECT_TRUE(survived_sigint);
  EXPECT_EQ(run.outcome.terminating_signal, SIGTERM);
  EXPECT_TRUE(run.left_in_tmpdir.empty());
  EXPECT_EQ(group_survivors(std::stoi(cli->at("pid"))), std::vector<pid_t>{});
}

}  // namespace
}  // namespace fdi::test_support
