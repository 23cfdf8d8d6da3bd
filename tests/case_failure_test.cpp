/*
 * Pins down what fail and check_exit_code_zero throw, comparing the text that failure_text makes
 * of it. Calls that must throw are followed by FAIL, so a quiet return fails the test too.
 */
#include "support/text/case_failure.h"

#include <gtest/gtest.h>

namespace fdi {
namespace {

TEST(CaseFailure, FailCarriesTheMessageAndWhereItWasRaised) {
  try {
    fail("expected commune body on stdout; got: x");
    FAIL() << "fail() returned";
  } catch (const CaseFailure& failure) {
    EXPECT_EQ(failure_text(failure), "expected commune body on stdout; got: x");
    EXPECT_FALSE(failure.exit_codes);
    // The location must be the caller's, in this file.
    EXPECT_STREQ(failure.where.file_name(), __FILE__);
  }
}

TEST(CaseFailure, ExitCodeCheckReportsBothCodesAfterTheMessage) {
  // Counts how often the message is built; a passing check must leave it at 0.
  int built = 0;
  const auto message = [&] {
    ++built;
    return std::string("got code=Some(3)");
  };
  check_exit_code_zero(0, message);
  EXPECT_EQ(built, 0) << "the message is built only when the check fails";
  try {
    check_exit_code_zero(3, message);
    FAIL() << "a code of 3 passed";
  } catch (const CaseFailure& failure) {
    EXPECT_EQ(failure_text(failure), "got code=Some(3)\n  observed: Some(3)\n  expected: Some(0)");
  }
  // A missing code must not pass as zero. The message is fixed text, so only the observed line
  // changes to None.
  try {
    check_exit_code_zero(std::nullopt, message);
    FAIL() << "no code passed";
  } catch (const CaseFailure& failure) {
    EXPECT_EQ(failure_text(failure), "got code=Some(3)\n  observed: None\n  expected: Some(0)");
  }
}

}  // namespace
}  // namespace fdi
