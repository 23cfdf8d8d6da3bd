#pragma once

#include <chrono>
#include <string_view>

namespace zib {

// `zib live start AGENT --period SECS`: first drains a stale signoff drop
// (prints it inside <zib_pending_signoff id="AGENT"> ... </zib_pending_signoff>
// on stdout, then deletes it) so the listener never tears down over it; then
// listens with that period until a fresh signoff or until stopped.
int live_start(std::string_view agent, std::chrono::seconds period);

}  // namespace zib
