#pragma once

#include <filesystem>

// The hooks through which the entry hears what happened beyond a case's
// result: each run of the CLI and each home that could not be removed. The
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

// Set before any case runs; none by default.
void report_runs_to(RunReporter reporter) noexcept;
void report_homes_not_removed_to(HomeNotRemovedReporter reporter) noexcept;

// The reporters set, or null.
RunReporter run_reporter() noexcept;
HomeNotRemovedReporter home_not_removed_reporter() noexcept;

}  // namespace fdi
