// The acceptance suite's entry: the case table, handed to GoogleTest.
#include <gtest/gtest.h>

#include <cstdio>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cases/case_source.h"
#include "support/lifetime/interrupts.h"
#include "support/lifetime/report_hooks.h"
#include "support/os/tree_listing.h"
#include "support/os/tree_removal.h"
#include "support/run/cli_error.h"
#include "support/run/cli_invocation.h"
#include "support/run/cli_outcome.h"
#include "support/run/reproduce_script.h"
#include "support/run/run_cli.h"
#include "support/run/spawn_request.h"
#include "support/text/case_failure.h"
#include "support/text/console_text.h"
#include "support/text/quoted.h"
#include "support/text/report_text.h"

namespace {

using fdi::cases::CaseSource;

constexpr const char* kSuiteName = "file_drop_integration";

struct CaseEntry {
  const char* name;
  int line;                   // where a deferred case is declared (its name's line)
  const CaseSource* live;     // null for a deferred case
  const char* ignore_reason;  // set for a deferred case
};

// Ascending by name; the five live cases run, the four deferred ones are ignored.
const CaseEntry kCases[] = {
    {"psyche_download_appends_both_pending_when_both_exist", 0,
     &fdi::cases::psyche_download_appends_both_pending_when_both_exist, nullptr},
    {"psyche_download_appends_pending_commune", 0, &fdi::cases::psyche_download_appends_pending_commune, nullptr},
    {"scan_emits_file_drop_event", 0, &fdi::cases::scan_emits_file_drop_event, nullptr},
    {"signoff_listener_exits_zero", 0, &fdi::cases::signoff_listener_exits_zero, nullptr},
    {"stale_signoff_md_does_not_kill_fresh_live_start", 0,
     &fdi::cases::stale_signoff_md_does_not_kill_fresh_live_start, nullptr},
    {"wrapper_consume_happy_path", __LINE__, nullptr,
     "HARNESS GAP: requires WrapperState test-double + stub claude bin; tuple contract locked by Plan 02 "
     "file_drop_handler_tests (unit)"},
    {"wrapper_kind_validation_rejects_rogue_kind", __LINE__, nullptr,
     "kind whitelist canonically covered by Plan 02 file_drop_handler_tests::H"},
    {"wrapper_path_validation_rejects_non_claude_dir", __LINE__, nullptr,
     "path containment canonically covered by Plan 02 file_drop_handler_tests::G"},
    {"wrapper_retains_on_exit_nonzero", __LINE__, nullptr,
     "HARNESS GAP: requires WrapperState test-double + stub claude bin; retain decision locked by Plan 02 unit "
     "tests"},
};

// ADD_FAILURE_AT would put "Failed" before the text; the report must show the
// case's message exactly, so the failure is recorded the way that macro does it
// underneath, with the message as the whole text. Every text reaches the
// reports through report_text, so that any bytes zib wrote leave them
// well-formed.
void report_failure(const char* file, int line, std::string_view text) {
  GTEST_MESSAGE_AT_(file, line, "", testing::TestPartResult::kNonFatalFailure) << fdi::report_text(text);
}

void record(const char* key, std::string_view value) { testing::Test::RecordProperty(key, fdi::report_text(value)); }

// What a case did that its report shows only when it fails: gathered on the
// case's own thread as it goes, recorded or dropped when it ends.
struct CaseTrail {
  std::vector<fdi::PlantedEntry> planted;
  bool planted_whole = true;  // else no script: it would make another home
  std::optional<fdi::CliInvocation> run;  // the last one
  std::optional<std::string> spool_state;
  std::optional<std::filesystem::path> home;
  std::optional<std::string> home_tree;
};

thread_local CaseTrail trail;

// The notes never end a case: one that cannot be taken (no memory) is left out.
void note_plant(const std::filesystem::path& path, const std::string_view* bytes) {
  try {
    trail.planted.push_back(bytes == nullptr ? fdi::planted_directory(path) : fdi::planted_file(path, *bytes));
  } catch (const std::bad_alloc&) {
    trail.planted_whole = false;
  }
}

void note_spool_state(const std::string& state) {
  try {
    trail.spool_state = state;
  } catch (const std::bad_alloc&) {
    trail.spool_state.reset();
  }
}

// Called while the failure unwinds the case, before the home goes: the last
// moment what the CLI left can be seen. Noexcept by contract (a home is
// removed whatever happens here): what cannot be listed is not recorded.
void note_failing_home(const std::filesystem::path& home, int held) {
  try {
    trail.home = home;
    trail.home_tree = fdi::tree_listing(held);
  } catch (...) {
    trail.home_tree.reset();
  }
}

// What a failing case leaves beside its message: how to run it again, what
// the CLI was given, what its home held, what the spool probe met.
void record_trail(CaseTrail& facts) {
  if (facts.run && facts.home && facts.planted_whole) {
    record("reproduce", fdi::reproduce_script(*facts.home, facts.planted, *facts.run));
  }
  if (facts.run) {
    if (facts.run->working_directory) {
      record("cli_working_directory", fdi::path_text(*facts.run->working_directory));
    }
    record("cli_environment", fdi::environment_text(*facts.run));
  }
  if (facts.home_tree) record("home_tree", *facts.home_tree);
  if (facts.spool_state) record("spool_state", *facts.spool_state);
}

// The one place where a case's failure becomes a test failure.
class CaseTest : public testing::Test {
 public:
  explicit CaseTest(const CaseEntry& entry) : entry_(entry) {}

  void TestBody() override {
    trail = CaseTrail{};
    run_case();
    // Dropped either way: a thread may run another case next.
    CaseTrail facts = std::exchange(trail, CaseTrail{});
    if (HasFailure()) record_trail(facts);
  }

 private:
  void run_case() {
    if (entry_.live == nullptr) {
      // Asked to run ignored cases, a deferred case passes at once.
      if (GTEST_FLAG_GET(also_run_disabled_tests)) return;
      // At the case's own declaration, not at this line, on the console too.
      GTEST_MESSAGE_AT_(__FILE__, entry_.line, "", testing::TestPartResult::kSkip) << entry_.ignore_reason;
      return;
    }
    try {
      entry_.live->body();
    } catch (fdi::CaseFailure& failure) {
      const std::source_location where = failure.where;
      report_failure(where.file_name(), static_cast<int>(where.line()), fdi::failure_text(std::move(failure)));
    } catch (const std::exception& error) {
      report_failure(entry_.live->file, entry_.live->line, error.what());
    } catch (...) {
      report_failure(entry_.live->file, entry_.live->line, "the case ended with an unknown exception");
    }
  }

  const CaseEntry& entry_;
};

// A home that could not be removed is never left silently; the suite prints
// nothing of its own, so the report carries it.
void record_home_not_removed(const std::filesystem::path& home, const fdi::RemovalFailure& failure) {
  record("home_not_removed",
         fdi::path_text(home) + ": cannot remove " + fdi::path_text(failure.path) + ": " + failure.reason);
}

std::string_view run_end_text(fdi::RunEnd end) {
  switch (end) {
    case fdi::RunEnd::ended: return "no";
    case fdi::RunEnd::stopped_while_running: return "yes, while the CLI was running";
    case fdi::RunEnd::stopped_after_exit: return "yes, after the CLI had exited (its output was still held open)";
  }
  return "?";
}

// What each run of the CLI was and how it went, for the report; the failure
// texts stay exactly the case's messages.
void record_run(const fdi::CliInvocation& invocation, const fdi::CliOutcome* outcome, const fdi::CliError* error) {
  try {
    trail.run = invocation;
  } catch (const std::bad_alloc&) {
    trail.run.reset();
  }
  record("cli_path", fdi::path_text(invocation.program));
  record("cli_arguments", fdi::quoted_list(invocation.arguments));
  // The names alone: the values may be secrets, and zib's developer needs to
  // know only that zib did not start from an empty environment.
  record("cli_inherited_names", fdi::quoted_list(fdi::inherited_names(invocation)));
  if (const auto limit = fdi::wait_limit(invocation.time_limit)) {
    record("time_limit_ms", std::to_string(limit->count()));
  }
  if (error != nullptr) {
    record("cli_error", fdi::diagnostic_text(*error));
    return;
  }
  record("exit_code", fdi::exit_code_text(outcome->exit_code));
  record("duration_ms",
         std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(outcome->duration).count()));
  record("stopped_at_limit", std::string(run_end_text(outcome->end)));
  record("run_isolation", outcome->isolation);
  record("stdout_bytes_kept", std::to_string(outcome->stdout_bytes.size()));
  record("stdout_bytes_not_kept", std::to_string(outcome->stdout_not_kept));
  record("stderr_bytes_kept", std::to_string(outcome->stderr_bytes.size()));
  record("stderr_bytes_not_kept", std::to_string(outcome->stderr_not_kept));
}

// GoogleTest's console printer, with the failure texts made safe for a
// terminal: the CLI's output inside them could clear the screen or retitle
// the window. The reports get the texts as they are.
class ConsolePrinter : public testing::TestEventListener {
 public:
  explicit ConsolePrinter(testing::TestEventListener* inner) : inner_(inner) {}

  void OnTestProgramStart(const testing::UnitTest& unit) override { inner_->OnTestProgramStart(unit); }
  void OnTestIterationStart(const testing::UnitTest& unit, int iteration) override {
    inner_->OnTestIterationStart(unit, iteration);
  }
  void OnEnvironmentsSetUpStart(const testing::UnitTest& unit) override { inner_->OnEnvironmentsSetUpStart(unit); }
  void OnEnvironmentsSetUpEnd(const testing::UnitTest& unit) override { inner_->OnEnvironmentsSetUpEnd(unit); }
  void OnTestSuiteStart(const testing::TestSuite& suite) override { inner_->OnTestSuiteStart(suite); }
  void OnTestStart(const testing::TestInfo& info) override { inner_->OnTestStart(info); }
  void OnTestDisabled(const testing::TestInfo& info) override { inner_->OnTestDisabled(info); }
  // GoogleTest's printer writes a part as "<file>:<line>: Failure\n<text>\n"
  // ("Skipped\n" for a skip). That line is written here, the text made safe,
  // rather than handed on as a copy of the part: the copy's message and
  // summary, and the printer's own formatting, would each hold the text again,
  // and zib's output in it may run to megabytes.
  void OnTestPartResult(const testing::TestPartResult& result) override {
    if (result.type() == testing::TestPartResult::kSuccess) return;
    const std::string head = testing::internal::FormatFileLocation(result.file_name(), result.line_number()) +
                             (result.type() == testing::TestPartResult::kSkip ? " Skipped\n" : " Failure\n");
    const std::string text = fdi::console_text(result.message());
    std::fwrite(head.data(), 1, head.size(), stdout);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
  void OnTestEnd(const testing::TestInfo& info) override { inner_->OnTestEnd(info); }
  void OnTestSuiteEnd(const testing::TestSuite& suite) override { inner_->OnTestSuiteEnd(suite); }
  void OnEnvironmentsTearDownStart(const testing::UnitTest& unit) override {
    inner_->OnEnvironmentsTearDownStart(unit);
  }
  void OnEnvironmentsTearDownEnd(const testing::UnitTest& unit) override { inner_->OnEnvironmentsTearDownEnd(unit); }
  void OnTestIterationEnd(const testing::UnitTest& unit, int iteration) override {
    inner_->OnTestIterationEnd(unit, iteration);
  }
  void OnTestProgramEnd(const testing::UnitTest& unit) override { inner_->OnTestProgramEnd(unit); }

 private:
  std::unique_ptr<testing::TestEventListener> inner_;
};

void print_failures_safely() {
  testing::TestEventListeners& listeners = testing::UnitTest::GetInstance()->listeners();
  if (testing::TestEventListener* printer = listeners.Release(listeners.default_result_printer())) {
    listeners.Append(new ConsolePrinter(printer));
  }
}

void register_cases() {
  for (const CaseEntry& entry : kCases) {
    const char* file = entry.live != nullptr ? entry.live->file : __FILE__;
    const int line = entry.live != nullptr ? entry.live->line : entry.line;
    testing::RegisterTest(kSuiteName, entry.name, nullptr, nullptr, file, line,
                          [&entry]() -> testing::Test* { return new CaseTest(entry); });
  }
}

}  // namespace

int main(int argc, char** argv) {
  // First, while this is the only thread: every thread started later inherits
  // the blocked interrupts.
  fdi::handle_interrupts();
  fdi::report_homes_not_removed_to(record_home_not_removed);
  fdi::report_runs_to(record_run);
  fdi::report_plants_to(note_plant);
  fdi::report_spool_states_to(note_spool_state);
  fdi::report_failing_homes_to(note_failing_home);
  testing::InitGoogleTest(&argc, argv);
  print_failures_safely();
  register_cases();
  const int result = RUN_ALL_TESTS();
  fdi::wait_out_interrupt();
  return result;
}
