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

}  // namespace fdi
