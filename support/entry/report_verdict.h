#pragma once

#include <string>
#include <string_view>

// What a case's GoogleTest XML report says of the one case its CTest entry
// ran, for an entry whose suite exited 0.
namespace fdi::entry {

enum class State { passed, skipped, failed };

struct Verdict {
  State state = State::failed;
  std::string problem;  // why a report of a suite that exited 0 shows no pass or skip; empty else
};

// The report must show exactly one test case, named as `filter` names it
// ("Suite.case"), run, and without a failure: passed, or skipped when
// GoogleTest marks it so. Anything else is a failure with its reason.
Verdict report_verdict(const std::string& report, std::string_view filter);

// The verdict from the report's text alone.
Verdict verdict_of_text(std::string_view xml, std::string_view filter);

std::string_view state_text(State state);

}  // namespace fdi::entry
