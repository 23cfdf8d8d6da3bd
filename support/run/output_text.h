#pragma once

#include <string>

#include "support/run/cli_outcome.h"

namespace fdi {

// A stream's bytes decoded as UTF-8 (each ill-formed subpart one U+FFFD), then,
// when bytes were not kept, "[… N more bytes not kept]".
std::string stdout_text(const CliOutcome& outcome);
std::string stderr_text(const CliOutcome& outcome);

}  // namespace fdi
