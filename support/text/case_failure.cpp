#include "support/text/case_failure.h"

#include "support/text/quoted.h"

namespace fdi {

void fail(std::string message, std::source_location where) { throw CaseFailure(std::move(message), std::nullopt, where); }

std::string failure_text(const CaseFailure& failure) {
  std::string text = failure.message;
  if (failure.exit_codes) {
    text += "\n  observed: " + exit_code_text(failure.exit_codes->observed);
    text += "\n  expected: " + exit_code_text(failure.exit_codes->expected);
  }
  return text;
}

}  // namespace fdi
