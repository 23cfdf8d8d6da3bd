#pragma once

#include <string_view>

namespace fdi {

// The absolute path of the zib executable the cases run, fixed when the suite
// binary is built (CLI_UNDER_TEST_PATH). Each suite binary links its own.
std::string_view cli_under_test_path() noexcept;

// Whether the CLI's runs get a PID namespace of their own where the system
// gives one (RUN_IN_PID_NAMESPACE), or only the launcher's subreaper role.
bool runs_in_pid_namespaces() noexcept;

}  // namespace fdi
