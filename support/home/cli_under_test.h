#pragma once

#include <string_view>

namespace fdi {

// The absolute path of the zib executable the cases run, fixed when the suite
// binary is built (CLI_UNDER_TEST_PATH). Each suite binary links its own.
std::string_view cli_under_test_path() noexcept;

}  // namespace fdi
