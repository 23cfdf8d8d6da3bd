#pragma once

#include <optional>
#include <string>

namespace fdi {

// Why a CLI run could not be started or waited for. Distinct from any exit
// code: "could not start" never looks like "exited with 127".
struct CliError {
  std::string kind;            // category name, e.g. "NotFound", "InvalidInput"
  std::optional<int> os_code;  // errno, for an operating-system error
  std::string message;         // the system's message text, or our own
};

// An operating-system error from its errno value.
CliError os_error(int code);

// Diagnostic rendering for failure messages:
//   Os { code: 2, kind: NotFound, message: "No such file or directory" }
//   Custom { kind: InvalidInput, error: "argument holds a NUL byte" }
std::string diagnostic_text(const CliError& error);

}  // namespace fdi
