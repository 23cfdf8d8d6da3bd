#include "support/lifetime/report_hooks.h"

#include <atomic>

namespace fdi {
namespace {

std::atomic<RunReporter> runs{nullptr};
std::atomic<HomeNotRemovedReporter> homes_not_removed{nullptr};

}  // namespace

void report_runs_to(RunReporter reporter) noexcept { runs = reporter; }

void report_homes_not_removed_to(HomeNotRemovedReporter reporter) noexcept { homes_not_removed = reporter; }

RunReporter run_reporter() noexcept { return runs.load(); }

HomeNotRemovedReporter home_not_removed_reporter() noexcept { return homes_not_removed.load(); }

}  // namespace fdi
