#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <source_location>
#include <string>

namespace fdi {

// The exit codes an equality check compared, observed first.
struct ComparedExitCodes {
  std::optional<std::int32_t> observed;
  std::optional<std::int32_t> expected;
};

// The failure of one case. Support code and case bodies throw it; the
// registered test body is the one place that turns it into a test failure.
struct CaseFailure : std::exception {
  std::string message;
  std::optional<ComparedExitCodes> exit_codes;
  std::source_location where;

  CaseFailure(std::string message, std::optional<ComparedExitCodes> exit_codes, std::source_location where)
      : message(std::move(message)), exit_codes(exit_codes), where(where) {}
  const char* what() const noexcept override { return message.c_str(); }
};

// Ends the case with the message.
[[noreturn]] void fail(std::string message, std::source_location where = std::source_location::current());

// Ends the case unless the exit code is 0; the failure carries both codes.
void check_exit_code_zero(std::optional<std::int32_t> observed, const auto& message,
                          std::source_location where = std::source_location::current()) {
  if (observed == std::optional<std::int32_t>(0)) return;
  throw CaseFailure(message(), ComparedExitCodes{observed, 0}, where);
}

// The full text of a failure as the harness shows it: the message exactly,
// then, for an exit-code check, the compared codes on lines of their own.
// Takes the failure so that its message moves into the text.
std::string failure_text(CaseFailure failure);

}  // namespace fdi
