#pragma once

#include <string_view>

namespace zib {

// `zib live psyche-download AGENT`: records the agent's pending drops in its
// psyche context file, prints them, then deletes them. Returns the exit code.
int psyche_download(std::string_view agent);

}  // namespace zib
