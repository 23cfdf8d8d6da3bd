// The suite's entry: the case table as the harness sees it, ignored cases,
// and failures that stay with their own case. Then the case entry program
// CTest runs each case through (support/entry/case_entry.cpp), as a process:
// what it passes on to the suite, how it stops it at its limit, and what
// becomes of the suite when the entry dies.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "support/home/file_system.h"
#include "support/home/sandbox_home.h"
#include "support/os/pidfd.h"
#include "support/os/process_table.h"
#include "support/os/unique_fd.h"
#include "support/run/cli_invocation.h"
#include "support/run/output_text.h"
#include "support/run/run_cli.h"
#include "support/text/text_search.h"
#include "tests/process_table.h"
#include "tests/suite_runs.h"

extern char** environ;

namespace fdi::test_support {
namespace {

struct IgnoredCase {
  std::string name;
  std::string reason;
};

const std::vector<IgnoredCase> kIgnored = {
    {"wrapper_consume_happy_path",
     "HARNESS GAP: requires WrapperState test-double + stub claude bin; tuple contract locked by Plan 02 "
     "file_drop_handler_tests (unit)"},
    {"wrapper_kind_validation_rejects_rogue_kind",
     "kind whitelist canonically covered by Plan 02 file_drop_handler_tests::H"},
    {"wrapper_path_validation_rejects_non_claude_dir",
     "path containment canonically covered by Plan 02 file_drop_handler_tests::G"},
    {"wrapper_retains_on_exit_nonzero",
     "HARNESS GAP: requires WrapperState test-double + stub claude bin; retain decision locked by Plan 02 unit tests"},
};

const std::vector<std::string> kLive = {
    "psyche_download_appends_both_pending_when_both_exist",
    "psyche_download_appends_pending_commune",
    "scan_emits_file_drop_event",
    "signoff_listener_exits_zero",
    "stale_signoff_md_does_not_kill_fresh_live_start",
};

// The line of the entry's source that names the case in the table.
int line_declaring(const std::string& name) {
  std::ifstream source(FDI_ENTRY_SOURCE);
  int number = 0;
  for (std::string line; std::getline(source, line);) {
    ++number;
    if (contains(line, "{\"" + name + "\",")) return number;
  }
  ADD_FAILURE() << name << " is not in " << FDI_ENTRY_SOURCE;
  return 0;
}

TEST(SuiteEntry, ListsTheCaseTableInOrder) {
  const SuiteRun run = run_suite(FDI_FAKE_SUITE, {"--gtest_list_tests"});
  std::string expected = "file_drop_integration.\n";
  std::vector<std::string> names = kLive;
  for (const auto& ignored : kIgnored) names.push_back(ignored.name);
  std::sort(names.begin(), names.end());
  for (const auto& name : names) expected += "  " + name + "\n";
  EXPECT_EQ(run.output, expected);
  EXPECT_TRUE(run.cli_runs.empty());
}

TEST(SuiteEntry, RunsLiveCasesAndSkipsIgnoredOnesWithTheirReasons) {
  const SuiteRun run = run_suite(FDI_FAKE_SUITE, {"--gtest_output=xml:report"});
  EXPECT_EQ(run.outcome.exit_code, 0) << run.output;
  EXPECT_EQ(run.cli_runs.size(), kLive.size());
  for (const auto& name : kLive) {
    EXPECT_TRUE(contains(run.output, "[       OK ] file_drop_integration." + name + " (")) << name;
  }
  for (const auto& ignored : kIgnored) {
    // Each skip points at its own case's line of the table.
    const std::string where = std::string(FDI_ENTRY_SOURCE) + ":" + std::to_string(line_declaring(ignored.name));
    EXPECT_TRUE(contains(run.output, "\n" + where + ": Skipped\n" + ignored.reason +
                                         "\n[  SKIPPED ] file_drop_integration." + ignored.name + " ("))
        << ignored.name << "\n" << run.output;
    // The XML report, JUnit's shape for CI, carries the reason too.
    EXPECT_TRUE(contains(run.report, "<skipped message=\"" + where + "&#x0A;" + ignored.reason + "\">"))
        << ignored.name << "\n" << run.report;
  }
  EXPECT_TRUE(run.left_in_tmpdir.empty());
}

TEST(SuiteEntry, IgnoredCasesPassAtOnceWhenAskedToRunThem) {
  const SuiteRun run =
      run_suite(FDI_FAKE_SUITE, {"--gtest_filter=file_drop_integration.wrapper_*", "--gtest_also_run_disabled_tests"});
  EXPECT_EQ(run.outcome.exit_code, 0) << run.output;
  for (const auto& ignored : kIgnored) {
    EXPECT_TRUE(contains(run.output, "[       OK ] file_drop_integration." + ignored.name + " (")) << run.output;
  }
  EXPECT_FALSE(contains(run.output, "SKIPPED"));
  EXPECT_TRUE(run.cli_runs.empty());
  EXPECT_TRUE(run.left_in_tmpdir.empty());
}

TEST(SuiteEntry, AFailingCaseLeavesTheOthersAlone) {
  // Only the single-commune case looks for the body on stdout.
  SuiteOptions options;
  options.fake_mode = "body=omit";
  const SuiteRun run = run_suite(FDI_FAKE_SUITE, {}, options);
  EXPECT_EQ(run.outcome.exit_code, 1);
  EXPECT_TRUE(contains(run.output, "Failure\nexpected commune body on stdout; got: ")) << run.output;
  for (const auto& name : kLive) {
    const std::string result = name == "psyche_download_appends_both_pending_when_both_exist" ||
                                       name == "psyche_download_appends_pending_commune"
                                   ? "[  FAILED  ] "
                                   : "[       OK ] ";
    EXPECT_TRUE(contains(run.output, result + "file_drop_integration." + name + " (")) << run.output;
  }
  for (const auto& ignored : kIgnored) {
    EXPECT_TRUE(contains(run.output, "[  SKIPPED ] file_drop_integration." + ignored.name + " (")) << run.output;
  }
  EXPECT_TRUE(run.left_in_tmpdir.empty());
}


// The case each entry below runs: the listener, whose CLI run has 15 s, far
// more than the entry's limits here.
const std::string kEntrysCase = "file_drop_integration.scan_emits_file_drop_event";

// One bound for all the waits of a test, for safety only: each waits for an
// event that comes within moments, and ends as soon as it comes. Shared, so
// that a test that fails still ends, and cleans up, within CTest's limit.
using Deadline = std::chrono::steady_clock::time_point;
Deadline test_deadline() { return std::chrono::steady_clock::now() + std::chrono::seconds(90); }

std::chrono::milliseconds left_until(Deadline deadline) {
  return std::max(std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
                  std::chrono::milliseconds(0));
}

// The case entry program started as ctest starts it: a child of this process
// leading a group of its own, in a scratch directory whose "tmp" is the
// suite's TMPDIR, with the fake CLI's trace in "trace", the report in
// "reports" and its output in "output".
class EntryProcess {
 public:
  // `arguments` follow the entry program; "{report}" in one stands for the
  // report's path. With `term_ignored`, the entry starts with SIGTERM
  // ignored, as the suite it starts then does.
  EntryProcess(const std::vector<std::string>& arguments, const std::string& fake_mode, bool term_ignored = false)
      : scratch_(make_unique_directory(temporary_directory())) {
    create_directory_tree(scratch_.path() / "tmp");
    create_directory_tree(scratch_.path() / "reports");
    std::vector<std::string> argv;
    if (term_ignored) argv = {"/bin/sh", "-c", "trap '' TERM; exec \"$0\" \"$@\""};
    argv.push_back(FDI_CASE_ENTRY);
    for (std::string argument : arguments) {
      if (const auto at = argument.find("{report}"); at != std::string::npos) argument.replace(at, 8, report().native());
      argv.push_back(argument);
    }
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view text = *entry;
      if (!text.starts_with("TMPDIR=") && !text.starts_with("FAKE_ZIB_")) environment.emplace_back(text);
    }
    environment.push_back("TMPDIR=" + (scratch_.path() / "tmp").native());
    environment.push_back("FAKE_ZIB_TRACE=" + trace().native());
    environment.push_back("FAKE_ZIB_MODE=" + fake_mode);

    std::vector<char*> argv_pointers;
    for (std::string& argument : argv) argv_pointers.push_back(argument.data());
    argv_pointers.push_back(nullptr);
    std::vector<char*> environment_pointers;
    for (std::string& entry : environment) environment_pointers.push_back(entry.data());
    environment_pointers.push_back(nullptr);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGPIPE}) sigaddset(&defaults, signal_number);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, scratch_.path().c_str());
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, (scratch_.path() / "output").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int error = ::posix_spawn(&pid_, argv_pointers[0], &actions, &attributes, argv_pointers.data(),
                                    environment_pointers.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) {
      pid_ = -1;
      ADD_FAILURE() << "cannot start the entry: " << std::strerror(error);
    }
  }
  EntryProcess(const EntryProcess&) = delete;
  EntryProcess& operator=(const EntryProcess&) = delete;

  // Whatever a failed test left is ended with the entry. The suite leads a
  // group of its own under it, and may have been stopped (zib may stop it),
  // when it would never hear of the entry's death: its group is killed too,
  // which ends a stopped process as well; its launchers are told of its death.
  ~EntryProcess() {
    if (pid_ > 0 && !status_) {
      for (const ProcessEntry& process : process_table()) {
        if (process.parent == pid_ && process.group == process.pid) ::kill(-process.pid, SIGKILL);
      }
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }

  pid_t pid() const { return pid_; }
  std::filesystem::path report() const { return scratch_.path() / "reports" / (kEntrysCase + ".xml"); }
  // The entry's record of the run (the report less ".xml", then ".entry").
  std::string record() const { return file_bytes(scratch_.path() / "reports" / (kEntrysCase + ".entry")); }
  std::filesystem::path trace() const { return scratch_.path() / "trace"; }
  std::string output() const { return file_bytes(scratch_.path() / "output"); }
  std::vector<std::filesystem::path> left_in_tmpdir() const {
    return list_directory(scratch_.path() / "tmp", SIZE_MAX).entries;
  }

  // The entry's wait status once it has ended, without waiting.
  std::optional<int> ended() {
    if (!status_ && pid_ > 0) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
    }
    return status_;
  }

  // Waits until the entry ends; its wait status, or none after the deadline.
  std::optional<int> wait(Deadline deadline) {
    while (!ended() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return ended();
  }

 private:
  SandboxHome scratch_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Waits until the condition holds (true) or the deadline passes (false).
template <typename Condition>
bool holds_by(Deadline deadline, Condition condition) {
  for (; std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(std::chrono::milliseconds(1))) {
    if (condition()) return true;
  }
  return condition();
}

// The fake CLI's first run once its trace holds the key; none when it never
// does while the entry runs.
std::optional<TraceRecord> entry_cli_with(EntryProcess& entry, const std::string& key, Deadline deadline) {
  std::optional<TraceRecord> cli;
  holds_by(deadline, [&] {
    const std::vector<TraceRecord> runs = read_trace(entry.trace());
    if (!runs.empty() && runs.front().count(key) != 0) cli = runs.front();
    return cli || entry.ended();
  });
  return cli;
}

std::string signal_words(int signal_number) {
  return "killed by signal " + std::to_string(signal_number) + " (SIG" + ::sigabbrev_np(signal_number) + ")";
}

// An interrupt sent to ctest's group, where the entry runs, reaches the
// suite from the entry alone, which leads a group of its own under it: the
// suite ends the run under way, removes its home and dies by the signal, and
// so does the entry, its record saying so.
class InterruptedEntry : public ::testing::TestWithParam<int> {};

TEST_P(InterruptedEntry, PassesItToTheSuiteWhichCleansUpAndDiesByIt) {
  const int signal_number = GetParam();
  const Deadline deadline = test_deadline();
  EntryProcess entry({FDI_FAKE_SUITE, "--gtest_filter=" + kEntrysCase, "--gtest_output=xml:{report}"}, "hang");
  const std::optional<TraceRecord> cli = entry_cli_with(entry, "pid", deadline);
  ASSERT_TRUE(cli) << entry.output();
  ProcessEntry suite;
  ASSERT_TRUE(read_process_entry(std::stoi(cli->at("suite")), suite)) << entry.output();
  EXPECT_EQ(suite.parent, entry.pid());
  EXPECT_EQ(suite.group, suite.pid) << "the suite does not lead a group of its own";
  ASSERT_EQ(::kill(-entry.pid(), signal_number), 0);

  const std::optional<int> status = entry.wait(deadline);
  ASSERT_TRUE(status) << entry.output();
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == signal_number) << *status << "\n" << entry.output();
  EXPECT_EQ(entry.record(), "state=failed\nsuite=" + signal_words(signal_number) + "\n");
  EXPECT_EQ(entry.left_in_tmpdir(), std::vector<std::filesystem::path>{}) << entry.output();
  EXPECT_EQ(group_survivors(std::stoi(cli->at("pid")), left_until(deadline)), std::vector<pid_t>{})
      << "the CLI outlived the suite";
}

INSTANTIATE_TEST_SUITE_P(CaseEntry, InterruptedEntry, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto& info) { return std::string("SIG") + ::sigabbrev_np(info.param); });

// Each interrupt sent to ctest's group reaches the suite once, sent by the
// entry: a suite in ctest's group would get each twice, the first from
// whoever sent it. Here the suite is a script that takes the signals one at
// a time and writes down who sent each, until the SIGHUP.
TEST(CaseEntry, PassesEachInterruptOnOnceFromItself) {
  const std::string recorder = R"(
import os, signal
taken = {signal.SIGINT, signal.SIGTERM, signal.SIGHUP}
signal.pthread_sigmask(signal.SIG_BLOCK, taken)
with open(os.environ["FAKE_ZIB_TRACE"], "a", buffering=1) as trace:
    trace.write("suite %d group %d parent %d\n" % (os.getpid(), os.getpgrp(), os.getppid()))
    while True:
        info = signal.sigwaitinfo(taken)
        trace.write("%d from %d\n" % (info.si_signo, info.si_pid))
        if info.si_signo == signal.SIGHUP:
            break
)";
  const Deadline deadline = test_deadline();
  EntryProcess entry({FDI_PYTHON, "-c", recorder, "--gtest_output=xml:{report}"}, "");
  std::string said;
  const auto said_lines = [&] {
    said = file_bytes(entry.trace());
    return static_cast<std::size_t>(std::count(said.begin(), said.end(), '\n'));
  };
  ASSERT_TRUE(holds_by(deadline, [&] { return said_lines() >= 1 || entry.ended(); }) && said_lines() >= 1)
      << entry.output();
  std::istringstream first(said);
  std::string word;
  pid_t suite = 0;
  first >> word >> suite;
  const std::string entry_pid = std::to_string(entry.pid());
  std::string expected = "suite " + std::to_string(suite) + " group " + std::to_string(suite) + " parent " + entry_pid + "\n";
  ASSERT_EQ(said, expected);
  std::size_t lines = 1;
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    ASSERT_EQ(::kill(-entry.pid(), signal_number), 0);
    expected += std::to_string(signal_number) + " from " + entry_pid + "\n";
    ++lines;
    EXPECT_TRUE(holds_by(deadline, [&] { return said_lines() >= lines || entry.ended(); })) << said;
  }
  const std::optional<int> status = entry.wait(deadline);
  ASSERT_TRUE(status) << entry.output();
  EXPECT_EQ(file_bytes(entry.trace()), expected);
  // The script ended by itself, writing no report: a failed case.
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status << "\n" << entry.output();
}

// The entry's limits to try, each four times the last: a limit that passed
// before the suite got where the test wants it is tried again, longer.
const int kEntryLimitsMs[] = {1000, 4000, 16000};

// At its limit the entry sends SIGTERM, and SIGCONT: a suite that zib
// stopped (as any process of its user may) goes on, ends the run under way
// and removes its home, long before its grace is out.
TEST(CaseEntry, ContinuesASuiteThatZibStoppedWhenItsLimitPasses) {
  const Deadline deadline = test_deadline();
  for (const int limit_ms : kEntryLimitsMs) {
    SCOPED_TRACE(limit_ms);
    // Kept by the launcher alone: from a PID namespace of its own, zib could not stop the suite.
    EntryProcess entry({"--limit-ms=" + std::to_string(limit_ms), "--grace-ms=30000", FDI_FAKE_SUITE_SUBREAPER,
                        "--gtest_filter=" + kEntrysCase, "--gtest_output=xml:{report}"},
                       "stop_suite,hang");
    const std::optional<TraceRecord> cli = entry_cli_with(entry, "suite_stopped", deadline);
    // Read after zib's SIGSTOP was sent: still running, the entry has not yet
    // come to its limit, and its SIGCONT comes after the stop.
    const bool stopped_before_the_limit = cli && entry.record() == "state=running\n";
    if (!stopped_before_the_limit) {
      // Stopped after the entry's SIGCONT, the suite would sit out the grace.
      if (cli) ::kill(std::stoi(cli->at("suite")), SIGCONT);
      entry.wait(deadline);
      continue;
    }
    const std::optional<int> status = entry.wait(deadline);
    ASSERT_TRUE(status) << entry.output();
    EXPECT_EQ(entry.record(), "state=failed\nsuite=stopped at the entry's limit of " + std::to_string(limit_ms) +
                                  " ms, then " + signal_words(SIGTERM) + "\n")
        << entry.output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
    EXPECT_EQ(entry.left_in_tmpdir(), std::vector<std::filesystem::path>{}) << entry.output();
    EXPECT_EQ(group_survivors(std::stoi(cli->at("pid")), left_until(deadline)), std::vector<pid_t>{})
      << "the CLI outlived the suite";
    return;
  }
  ADD_FAILURE() << "zib never stopped the suite before the entry's limit passed";
}

// A suite still there when the grace after the SIGTERM is out is killed with
// its group: the script's background child in that group too. The near
// miss: a suite that ends on the SIGTERM within its grace is not, and what
// it left in its group stays (the suite's to end, not the entry's).
struct AfterTheLimit {
  const char* name;
  bool term_ignored;
  int grace_ms;
  const char* then;  // the end of the record
  bool group_killed;

  friend void PrintTo(const AfterTheLimit& row, std::ostream* out) { *out << row.name; }
};

class SuiteAfterTheLimit : public ::testing::TestWithParam<AfterTheLimit> {};

TEST_P(SuiteAfterTheLimit, IsKilledWithItsGroupOnlyWhenStillThereAfterTheGrace) {
  const AfterTheLimit& row = GetParam();
  const Deadline deadline = test_deadline();
  for (const int limit_ms : kEntryLimitsMs) {
    SCOPED_TRACE(limit_ms);
    EntryProcess entry({"--limit-ms=" + std::to_string(limit_ms), "--grace-ms=" + std::to_string(row.grace_ms),
                        "/bin/sh", "-c", "echo \"suite=$$\" >>\"$FAKE_ZIB_TRACE\"; sleep 1000 & echo \"child=$!\" >>\"$FAKE_ZIB_TRACE\"; wait",
                        "--gtest_output=xml:{report}"},
                       "", row.term_ignored);
    const std::optional<int> status = entry.wait(deadline);
    ASSERT_TRUE(status) << entry.output();
    const std::string traced = file_bytes(entry.trace());
    const std::size_t child_at = traced.find("\nchild=");
    // A limit that passed before the script told of its child: again,
    // longer. A child it did start is in the script's group, which it leads.
    if (!traced.starts_with("suite=") || child_at == std::string::npos) {
      if (traced.starts_with("suite=")) ::kill(-std::stoi(traced.substr(6)), SIGKILL);
      continue;
    }
    const pid_t child = std::stoi(traced.substr(child_at + 7));
    EXPECT_EQ(entry.record(), "state=failed\nsuite=stopped at the entry's limit of " + std::to_string(limit_ms) +
                                  " ms, then " + row.then + "\n")
        << entry.output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
    const bool child_running = still_running(child, row.group_killed ? left_until(deadline) : std::chrono::milliseconds(0));
    EXPECT_EQ(child_running, !row.group_killed);
    ::kill(child, SIGKILL);
    return;
  }
  ADD_FAILURE() << "the script never started its child before the entry's limit passed";
}

INSTANTIATE_TEST_SUITE_P(
    CaseEntry, SuiteAfterTheLimit,
    ::testing::Values(
        // Started with SIGTERM ignored, the script cannot be stopped by it.
        AfterTheLimit{"IgnoresTheTerm", true, 100, "killed after its grace of 100 ms", true},
        AfterTheLimit{"EndsOnTheTerm", false, 30000, "killed by signal 15 (SIGTERM)", false}),
    [](const auto& info) { return std::string(info.param.name); });

// Should the entry die alone, killed by what does not reach the suite's
// group, the kernel tells the suite, which ends the run under way and
// removes its home as on an interrupt: at once, not at the case's own limit,
// so it never writes its report.
TEST(CaseEntry, ASuiteWhoseEntryDiesAloneEndsItsRunAndRemovesItsHome) {
  const Deadline deadline = test_deadline();
  EntryProcess entry({FDI_FAKE_SUITE, "--gtest_filter=" + kEntrysCase, "--gtest_output=xml:{report}"}, "hang");
  const std::optional<TraceRecord> cli = entry_cli_with(entry, "pid", deadline);
  ASSERT_TRUE(cli) << entry.output();
  const UniqueFd suite = open_pidfd(std::stoi(cli->at("suite")));
  ASSERT_TRUE(suite);
  ASSERT_EQ(::kill(entry.pid(), SIGKILL), 0);
  const std::optional<int> status = entry.wait(deadline);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << *status;
  ASSERT_TRUE(exits_by(suite.get(), deadline)) << entry.output();
  EXPECT_FALSE(std::filesystem::exists(entry.report())) << "the suite ran its case to the end";
  EXPECT_EQ(entry.left_in_tmpdir(), std::vector<std::filesystem::path>{}) << entry.output();
  EXPECT_EQ(group_survivors(std::stoi(cli->at("pid")), left_until(deadline)), std::vector<pid_t>{})
      << "the CLI outlived the suite";
  // Killed, the entry never got to say how the run ended.
  EXPECT_EQ(entry.record(), "state=running\n");
}

// CTest's timeout for each case entry and the entry's limits within it, as
// the entries of the fake suite's cases have them (cmake/CaseEntries.cmake,
// through the tests/case_entries project): the limit a quarter of the
// timeout earlier, at least 2 s and at most 5 s but never more than half of
// it; the grace half of what is left. Each bound from both sides.
struct EntryTimeout {
  const char* name;
  int timeout_s;  // FDI_CASE_TIMEOUT; 0: the build's own
  int limit_ms;
  int grace_ms;

  friend void PrintTo(const EntryTimeout& row, std::ostream* out) { *out << row.name; }
};

class EntryTimeouts : public ::testing::TestWithParam<EntryTimeout> {};

TEST_P(EntryTimeouts, LeaveTheSuiteAQuarterWithinItsBounds) {
  const EntryTimeout& row = GetParam();
  const SandboxHome scratch = make_unique_directory(temporary_directory());
  const std::filesystem::path build = scratch.path() / "build";
  CliInvocation configure;
  configure.program = FDI_CMAKE;
  configure.arguments = {"-S", FDI_SOURCE_DIR "/tests/case_entries", "-B", build.native(),
                         "-DFDI_SOURCE_DIR=" FDI_SOURCE_DIR, "-DFDI_SUITE=" FDI_FAKE_SUITE,
                         "-DFDI_CASE_ENTRY_FILE=" FDI_CASE_ENTRY};
  if (row.timeout_s != 0) configure.arguments.push_back("-DFDI_CASE_TIMEOUT=" + std::to_string(row.timeout_s));
  configure.time_limit = std::chrono::seconds(120);
  // CMake and CTest list the suite's cases by running it, which under
  // LeakSanitizer looks itself up as /proc/<own id>: outside a namespace.
  configure.keeping = RunKeeping::subreaper;
  const CliOutcome configured = run_cli(configure);
  ASSERT_EQ(configured.exit_code, 0) << stdout_text(configured) << stderr_text(configured);

  // Each entry as ctest has it: its timeout, then the entry's limits.
  const char* const each_entry = R"(
import json, sys
for test in json.load(sys.stdin)["tests"]:
    properties = {p["name"]: p["value"] for p in test["properties"]}
    limits = [a for a in test["command"] if a.startswith(("--limit-ms=", "--grace-ms="))]
    print("%g" % properties["TIMEOUT"], *limits)
)";
  CliInvocation listed;
  listed.program = "/bin/sh";
  listed.arguments = {"-c", "\"$0\" --test-dir \"$1\" --show-only=json-v1 | \"$2\" -c \"$3\"", FDI_CTEST, build.native(),
                      FDI_PYTHON, each_entry};
  listed.time_limit = std::chrono::seconds(120);
  listed.keeping = RunKeeping::subreaper;
  const CliOutcome entries = run_cli(listed);
  ASSERT_EQ(entries.exit_code, 0) << stderr_text(entries);
  const std::string line = std::to_string(row.timeout_s == 0 ? 60 : row.timeout_s) + " --limit-ms=" +
                           std::to_string(row.limit_ms) + " --grace-ms=" + std::to_string(row.grace_ms) + "\n";
  std::string expected;
  for (std::size_t i = 0; i < kLive.size() + kIgnored.size(); ++i) expected += line;
  EXPECT_EQ(stdout_text(entries), expected);
}

INSTANTIATE_TEST_SUITE_P(
    CaseEntry, EntryTimeouts,
    ::testing::Values(
        // 55 s of the 60 s.
        EntryTimeout{"TheBuilds", 0, 55000, 2500},
        // A quarter is 5 s at 20 s: more is cut to 5 s.
        EntryTimeout{"TwentyOne", 21, 16000, 2500}, EntryTimeout{"Twenty", 20, 15000, 2500},
        EntryTimeout{"Nineteen", 19, 14250, 2375},
        // A quarter is 2 s at 8 s: less is raised to 2 s.
        EntryTimeout{"Nine", 9, 6750, 1125}, EntryTimeout{"Eight", 8, 6000, 1000}, EntryTimeout{"Seven", 7, 5000, 1000},
        // Half is 2 s at 4 s: below it, half.
        EntryTimeout{"Five", 5, 3000, 1000}, EntryTimeout{"Four", 4, 2000, 1000}, EntryTimeout{"Three", 3, 1500, 750}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace fdi::test_support
