// The acceptance suite's entry: the case table, handed to GoogleTest.
#include <gtest/gtest.h>

#include <exception>
#include <string>

#include "cases/case_source.h"
#include "support/lifetime/interrupts.h"
#include "support/lifetime/report_hooks.h"
#include "support/os/tree_removal.h"
#include "support/run/cli_error.h"
#include "support/run/cli_invocation.h"
#include "support/run/cli_outcome.h"
#include "support/run/run_cli.h"
#include "support/text/case_failure.h"
#include "support/text/quoted.h"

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
// underneath, with the message as the whole text. It goes in as a streamed
// message, never as a C string, so a NUL the CLI printed cannot cut it short.
void report_failure(const char* file, int line, const std::string& text) {
  GTEST_MESSAGE_AT_(file, line, "", testing::TestPartResult::kNonFatalFailure) << text;
}

// The one place where a case's failure becomes a test failure.
class CaseTest : public testing::Test {
 public:
  explicit CaseTest(const CaseEntry& entry) : entry_(entry) {}

  void TestBody() override {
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

 private:
  const CaseEntry& entry_;
};

// A home that could not be removed is never left silently; the suite prints
// nothing of its own, so the report carries it.
void record_home_not_removed(const std::filesystem::path& home, const fdi::RemovalFailure& failure) {
  testing::Test::RecordProperty("home_not_removed", fdi::path_text(home) + ": cannot remove " +
                                                        fdi::path_text(failure.path) + ": " + failure.reason);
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
  using testing::Test;
  Test::RecordProperty("cli_path", fdi::path_text(invocation.program));
  Test::RecordProperty("cli_arguments", fdi::quoted_list(invocation.arguments));
  if (const auto limit = fdi::wait_limit(invocation.time_limit)) {
    Test::RecordProperty("time_limit_ms", std::to_string(limit->count()));
  }
  if (error != nullptr) {
    Test::RecordProperty("cli_error", fdi::diagnostic_text(*error));
    return;
  }
  Test::RecordProperty("exit_code", fdi::exit_code_text(outcome->exit_code));
  Test::RecordProperty("duration_ms",
                       std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(outcome->duration).count()));
  Test::RecordProperty("stopped_at_limit", std::string(run_end_text(outcome->end)));
  Test::RecordProperty("stdout_bytes_kept", std::to_string(outcome->stdout_bytes.size()));
  Test::RecordProperty("stdout_bytes_not_kept", std::to_string(outcome->stdout_not_kept));
  Test::RecordProperty("stderr_bytes_kept", std::to_string(outcome->stderr_bytes.size()));
  Test::RecordProperty("stderr_bytes_not_kept", std::to_string(outcome->stderr_not_kept));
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
  testing::InitGoogleTest(&argc, argv);
  register_cases();
  const int result = RUN_ALL_TESTS();
  fdi::wait_out_interrupt();
  return result;
}
