#include "support/text/case_failure.h"

#include "support/text/quoted.h"

namespace fdi {

void fail(std::string message, std::source_location where) { throw CaseFailure(std::move(message), std::nullopt, where); }

std::string failure_text(CaseFailure failure) {
  // The message may hold megabytes of the CLI's output: taken, not copied, and
  // grown once to what it holds rather than doubled.
  std::string text = std::move(failure.message);
  if (failure.exit_codes) {
    const std::string codes = "\n  observed: " + exit_code_text(failure.exit_codes->observed) +
                              "\n  expected: " + exit_code_text(failure.exit_codes->expected);
    text.reserve(text.size() + codes.size());
    text += codes;
  }
  return text;
}

}  // namespace fdi
