#pragma once

#include <filesystem>
#include <string>
#include <string_view>

// The hooks through which the entry hears what happened beyond a case's
// result: each run of the CLI and each home that could not be removed, and,
// for a case that fails, what it planted, what the spool probe met and what
// its home held. The
// suite prints nothing of its own; the entry turns these into test properties.
namespace fdi {

struct CliInvocation;
struct CliOutcome;
struct CliError;
struct RemovalFailure;

// Told of every run a case makes through run_cli_or_fail: the invocation and
// either its outcome or the error that kept it from being started or waited for.
using RunReporter = void (*)(const CliInvocation& invocation, const CliOutcome* outcome, const CliError* error);

// Told of each home that could not be removed whole: its path, and the first
// entry that stayed with the reason.
using HomeNotRemovedReporter = void (*)(const std::filesystem::path& home, const RemovalFailure& failure);

// Told of each directory (bytes null) and file (its bytes) a case makes
// through the file operations of home/file_system.h, on the case's thread.
using PlantReporter = void (*)(const std::filesystem::path& path, const std::string_view* bytes);

// Told, on the case's thread, of what the spool probe met each time it read a
// spool (spool_bodies.h).
using SpoolStateReporter = void (*)(const std::string& state);

// Told of a home about to be removed while an exception leaves the case that
// made it (the case is failing): its path, and a descriptor open on it
// (O_PATH) that names it wherever the CLI moved it.
using FailingHomeReporter = void (*)(const std::filesystem::path& home, int held);

// Set before any case runs; none by default.
void report_runs_to(RunReporter reporter) noexcept;
void report_homes_not_removed_to(HomeNotRemovedReporter reporter) noexcept;
void report_plants_to(PlantReporter reporter) noexcept;
void report_spool_states_to(SpoolStateReporter reporter) noexcept;
void report_failing_homes_to(FailingHomeReporter reporter) noexcept;

// The reporters set, or null.
RunReporter run_reporter() noexcept;
HomeNotRemovedReporter home_not_removed_reporter() noexcept;
PlantReporter plant_reporter() noexcept;
SpoolStateReporter spool_state_reporter() noexcept;
FailingHomeReporter failing_home_reporter() noexcept;

}  // namespace fdi
