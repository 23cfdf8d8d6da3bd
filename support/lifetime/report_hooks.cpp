/*
 * Keeps one process-wide function pointer per hook, swapped by its setter and handed back by its
 * getter; no reporter is called here, that is left to whoever fetches it.
 */
#include "support/lifetime/report_hooks.h"

#include <atomic>

namespace fdi {
namespace {

// Atomic, so one thread may fetch a slot while another sets it; constant-initialized, so null even
// before dynamic initialization runs.
std::atomic<RunReporter> runs{nullptr};
std::atomic<HomeNotRemovedReporter> homes_not_removed{nullptr};
std::atomic<PlantReporter> plants{nullptr};
std::atomic<SpoolStateReporter> spool_states{nullptr};
std::atomic<FailingHomeReporter> failing_homes{nullptr};

}  // namespace

// A later call replaces the earlier reporter; null empties the slot.
void report_runs_to(RunReporter reporter) noexcept { runs = reporter; }

void report_homes_not_removed_to(HomeNotRemovedReporter reporter) noexcept { homes_not_removed = reporter; }

void report_plants_to(PlantReporter reporter) noexcept { plants = reporter; }

void report_spool_states_to(SpoolStateReporter reporter) noexcept { spool_states = reporter; }

void report_failing_homes_to(FailingHomeReporter reporter) noexcept { failing_homes = reporter; }

// Returns a copy: test and call that same copy, since a second fetch may differ.
RunReporter run_reporter() noexcept { return runs.load(); }

HomeNotRemovedReporter home_not_removed_reporter() noexcept { return homes_not_removed.load(); }

PlantReporter plant_reporter() noexcept { return plants.load(); }

SpoolStateReporter spool_state_reporter() noexcept { return spool_states.load(); }

FailingHomeReporter failing_home_reporter() noexcept { return failing_homes.load(); }

}  // namespace fdi
