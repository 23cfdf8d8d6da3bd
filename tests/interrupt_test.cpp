// The suite interrupted while a CLI runs: it kills the CLI's process group,
// removes every home, and dies by the signal it was sent, promptly.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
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

class InterruptedSuite : public ::testing::TestWithParam<Interruption> {};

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
  if (cli->count("holder") != 0) {
    EXPECT_FALSE(still_running(std::stoi(cli->at("holder"))));
  }
}

INSTANTIATE_TEST_SUITE_P(
    EverySignal, InterruptedSuite,
    ::testing::Values(Interruption{"IntWhileTheCliSleeps", SIGINT, "hang", "pid"},
                      Interruption{"TermWhileTheCliSleeps", SIGTERM, "hang", "pid"},
                      Interruption{"HupWhileTheCliSleeps", SIGHUP, "hang", "pid"},
                      Interruption{"IntWhileABackgroundChildHoldsTheOutput", SIGINT, "holder", "holder"},
                      Interruption{"TermWhileABackgroundChildHoldsTheOutput", SIGTERM, "holder", "holder"},
                      Interruption{"HupWhileABackgroundChildHoldsTheOutput", SIGHUP, "holder", "holder"}),
    [](const auto& info) { return std::string(info.param.name); });

// A shell starts its background jobs with SIGINT ignored; such a suite keeps
// ignoring it, and still ends cleanly on another signal.
TEST(InterruptedSuite, ASignalIgnoredAtStartStaysIgnored) {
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

}  // namespace
}  // namespace fdi::test_support
