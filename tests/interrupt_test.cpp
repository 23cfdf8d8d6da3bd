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
#include <random>
#include <thread>

#include "support/home/file_system.h"
#include "support/home/sandbox_home.h"
#include "support/os/home_lock.h"
#include "support/os/unique_fd.h"
#include "tests/process_table.h"
#include "tests/suite_runs.h"

namespace fdi::test_support {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The listener case: its CLI run has 15 s, far more than any of this takes.
const std::string kCase = "scan_emits_file_drop_event";

// The fake CLI's first run once it has written the keys, or none after 30 s.
std::optional<TraceRecord> traced_run_with(const std::filesystem::path& trace, const std::string& key) {
  const auto give_up = Clock::now() + 30s;
  while (Clock::now() < give_up) {
    const std::vector<TraceRecord> runs = read_trace(trace);
    if (!runs.empty() && runs.front().count(key) != 0) return runs.front();
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

struct Interruption {
  const char* name;
  int signal_number;
  const char* fake_mode;
  const char* ready_key;  // in the trace once the CLI is in the state to interrupt

  friend void PrintTo(const Interruption& interruption, std::ostream* out) { *out << interruption.name; }
};

class InterruptedSuite : public ::testing::TestWithParam<Interruption> {};

// What the fake CLI left running, killed so that one failure does not linger
// into the next test; empty when nothing was left.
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
  EXPECT_LT(ended - signalled, 5s) << "the suite went on after the signal";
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

// A second signal while the clean-up is under way, sent again and again while
// the home, slow to remove on purpose, goes. A second SIGINT or SIGTERM ends
// the suite by that signal at once, the home left half done. A SIGHUP does
// not: after an interrupt it means the terminal went away, and the clean-up
// goes on to its end. Neither does a signal ignored when the suite started,
// which is not among those it handles.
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
  std::optional<TraceRecord> cli;
  int second_sent = 0;
  Clock::duration ended_after{};
  SuiteOptions options;
  options.fake_mode = "litter=100000,hang";
  options.while_running = [&](const std::filesystem::path& trace) {
    cli = traced_run_with(trace, "littered");
    if (!cli) return;
    const pid_t suite = std::stoi(cli->at("suite"));
    ::kill(suite, param.first);
    std::this_thread::sleep_for(20ms);
    const auto first_second = Clock::now();
    const auto give_up = first_second + 30s;
    // A zombie counts as ended: the suite is the runner's to reap.
    while (still_running(suite, 0ms) && Clock::now() < give_up) {
      ::kill(suite, param.second);
      ++second_sent;
      std::this_thread::sleep_for(2ms);
    }
    ended_after = Clock::now() - first_second;
  };
  const std::vector<std::string> arguments = {"--gtest_filter=file_drop_integration." + kCase};
  const SuiteRun run =
      param.int_ignored_at_start
          ? run_suite("/bin/sh", {"-c", "trap '' INT; exec \"$0\" \"$@\"", FDI_FAKE_SUITE, arguments.front()}, options)
          : run_suite(FDI_FAKE_SUITE, arguments, options);
  ASSERT_TRUE(cli) << run.output;
  EXPECT_EQ(left_running(*cli), std::vector<pid_t>{});
  if (param.cuts_the_clean_up_short) {
    EXPECT_EQ(run.outcome.terminating_signal, param.second) << run.output;
    EXPECT_FALSE(run.left_in_tmpdir.empty()) << "the clean-up ran to its end before the second signal took effect";
    EXPECT_LT(ended_after, 1s);
  } else {
    EXPECT_GT(second_sent, 1);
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
  // Sent to the suite, a few milliseconds apart.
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
  Clock::time_point death;
  SuiteOptions dying;
  dying.tmpdir = tmpdir.native();
  dying.fake_mode = param.fake_mode;
  dying.unprivileged = param.unprivileged;
  dying.while_running = [&](const std::filesystem::path& trace) {
    cli = traced_run_with(trace, param.ready_key);
    if (!cli) return;
    const pid_t suite = std::stoi(cli->at("suite"));
    for (const int s : param.signals) {
      ::kill(suite, s);
      std::this_thread::sleep_for(20ms);
    }
    // A zombie counts as dead: the suite is the runner's to reap.
    while (still_running(suite, 0ms)) std::this_thread::sleep_for(1ms);
    death = Clock::now();
  };
  const SuiteRun died = run_suite(FDI_FAKE_SUITE, {"--gtest_filter=file_drop_integration." + kCase}, dying);
  ASSERT_TRUE(cli) << died.output;
  // Nothing of the run lives 1 s after the suite died: the CLI, what it
  // left, and the run's launcher (the CLI's parent).
  std::vector<pid_t> of_the_run = {std::stoi(cli->at("pid")), std::stoi(cli->at("ppid"))};
  for (const char* key : {"holder", "daemon", "escapee"}) {
    if (cli->count(key) != 0) of_the_run.push_back(std::stoi(cli->at(key)));
  }
  const auto grace = std::max(0ms, 1000ms - std::chrono::ceil<std::chrono::milliseconds>(Clock::now() - death));
  EXPECT_EQ(survivors(of_the_run, grace), std::vector<pid_t>{}) << "alive 1 s after the suite died";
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
                      SuiteDeath{"KilledDuringAHomesRemoval", "litter=100000,hang", "littered", {SIGTERM, SIGKILL}},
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
    const pid_t suite = std::stoi(cli->at("suite"));
    ::kill(suite, SIGINT);
    std::this_thread::sleep_for(300ms);
    survived_sigint = still_running(suite, 0ms) && still_running(std::stoi(cli->at("pid")), 0ms);
    ::kill(suite, SIGTERM);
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
