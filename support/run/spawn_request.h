#pragma once

#include "support/run/child_process.h"
#include "support/run/cli_invocation.h"

namespace fdi {

// What to start for the invocation: argv with the program first, the
// inherited environment with the overrides in place of the names they set
// (each overridden name once, whatever the parent had), the working directory.
// The descriptors are left for the runner. Throws CliError (InvalidInput) for
// a NUL byte in any of it, or an environment name that is empty or holds '='.
SpawnRequest spawn_request(const CliInvocation& invocation);

// The names of the variables the CLI takes from the suite's own environment
// (all but those the invocation overrides), sorted, each once.
std::vector<std::string> inherited_names(const CliInvocation& invocation);

}  // namespace fdi
