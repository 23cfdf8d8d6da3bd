// The five live cases at once, on eight threads of one process, round after
// round: no case may see another's files or output, and no home may remain.
// Run with TMPDIR set to a directory of its own (see CMakeLists.txt).
#include <gtest/gtest.h>

#include <array>
#include <mutex>
#include <thread>

#include "cases/case_source.h"
#include "support/text/case_failure.h"
#include "support/home/file_system.h"
#include "support/text/quoted.h"

namespace fdi {
namespace {

const std::array<const cases::CaseSource*, 5> kLiveCases = {
    &cases::psyche_download_appends_both_pending_when_both_exist,
    &cases::psyche_download_appends_pending_commune,
    &cases::scan_emits_file_drop_event,
    &cases::signoff_listener_exits_zero,
    &cases::stale_signoff_md_does_not_kill_fresh_live_start,
};

TEST(Stress, LiveCasesRunConcurrentlyOnEightThreads) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 3;
  const std::filesystem::path tmp = std::filesystem::temp_directory_path();
  ASSERT_EQ(list_directory(tmp).entries.size(), 0u) << "TMPDIR must start empty: " << tmp;

  std::mutex mutex;
  std::vector<std::string> failures;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t, round] {
        const cases::CaseSource& live = *kLiveCases[(t + round) % kLiveCases.size()];
        try {
          live.body();
        } catch (const CaseFailure& failure) {
          const std::lock_guard lock(mutex);
          failures.push_back(failure_text(failure));
        } catch (const std::exception& error) {
          const std::lock_guard lock(mutex);
          failures.push_back(error.what());
        }
      });
    }
  }
  EXPECT_TRUE(failures.empty()) << quoted_list(failures);
  EXPECT_EQ(quoted_listing(list_directory(tmp)), "[]") << "homes left behind";
}

}  // namespace
}  // namespace fdi
