// The suite interrupted while a CLI runs: it kills the CLI's process group and
// every process the CLI left, removes every home, and dies by the signal it was
// sent, promptly. This process leaves orphans to init here, so that whatever
// the suite leaves running shows.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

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

class InterruptedSuite : public ::testing::TestWithParam<Interruption> {
 protected:
  void SetUp() override { leave_orphans_to_init(); }
};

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
    ::kill(std::stoi(cli->at("ppid")), param.signal_number);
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
      const pid_t suite = std::stoi(cli->at("ppid"));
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

// A second signal while the clean-up is under way ends the suite by that
// signal at once: the home, slow to remove on purpose, is left half done.
TEST_F(InterruptedSuite, ASecondSignalDuringALongCleanUpEndsTheSuiteAtOnce) {
  std::optional<TraceRecord> cli;
  Clock::duration ended_after{};
  SuiteOptions options;
  options.fake_mode = "litter=100000,hang";
  options.while_running = [&](const std::filesystem::path& trace) {
    cli = traced_run_with(trace, "littered");
    if (!cli) return;
    const pid_t suite = std::stoi(cli->at("ppid"));
    ::kill(suite, SIGTERM);
    std::this_thread::sleep_for(20ms);
    const auto second_sent = Clock::now();
    ::kill(suite, SIGINT);
    // A zombie counts as ended: the suite is the runner's to reap.
    while (still_running(suite, 0ms) && Clock::now() - second_sent < 30s) std::this_thread::sleep_for(1ms);
    ended_after = Clock::now() - second_sent;
  };
  const SuiteRun run = run_suite(FDI_FAKE_SUITE, {"--gtest_filter=file_drop_integration." + kCase}, options);
  ASSERT_TRUE(cli) << run.output;
  EXPECT_EQ(run.outcome.terminating_signal, SIGINT) << run.output;
  EXPECT_FALSE(run.left_in_tmpdir.empty()) << "the clean-up ran to its end before the second signal took effect";
  EXPECT_LT(ended_after, 1s);
  EXPECT_EQ(left_running(*cli), std::vector<pid_t>{});
}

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
    const pid_t suite = std::stoi(cli->at("ppid"));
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

// Once an interrupt has begun, the signals it handles end the suite at once;
// one that was ignored when the suite started is not among them and stays
// ignored through the clean-up too, which it must not cut short. It is sent
// again and again while the home, slow to remove on purpose, goes.
TEST_F(InterruptedSuite, ASignalIgnoredAtStartStaysIgnoredThroughTheCleanUp) {
  std::optional<TraceRecord> cli;
  int ignored_sent = 0;
  SuiteOptions options;
  options.fake_mode = "litter=100000,hang";
  options.while_running = [&](const std::filesystem::path& trace) {
    cli = traced_run_with(trace, "littered");
    if (!cli) return;
    const pid_t suite = std::stoi(cli->at("ppid"));
    ::kill(suite, SIGTERM);
    const auto give_up = Clock::now() + 30s;
    while (still_running(suite, 0ms) && Clock::now() < give_up) {
      ::kill(suite, SIGINT);
      ++ignored_sent;
      std::this_thread::sleep_for(2ms);
    }
  };
  const SuiteRun run = run_suite("/bin/sh",
                                 {"-c", "trap '' INT; exec \"$0\" \"$@\"", FDI_FAKE_SUITE,
                                  "--gtest_filter=file_drop_integration." + kCase},
                                 options);
  ASSERT_TRUE(cli) << run.output;
  EXPECT_GT(ignored_sent, 1);
  EXPECT_EQ(run.outcome.terminating_signal, SIGTERM) << "after " << ignored_sent << " ignored signals";
  EXPECT_TRUE(run.left_in_tmpdir.empty()) << "the clean-up was cut short";
  EXPECT_EQ(left_running(*cli), std::vector<pid_t>{});
}

}  // namespace
}  // namespace fdi::test_support
