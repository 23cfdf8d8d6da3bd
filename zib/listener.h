#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace zib {

inline constexpr int kExitListenTimeout = 3;  // the listener's timeout passed with no drop found

struct ListenOptions {
  bool setup = false;                               // create the spool if missing
  std::optional<std::chrono::seconds> timeout;      // none: listen until stopped
  std::chrono::seconds pulse_interval{5};           // between scans of ./.claude
  bool stop_at_commune = true;                      // a commune drop ends the run (poll listen)
};

// Scans ./.claude for the agent's drops at start and then every pulse
// interval. Each drop becomes an undelivered file_drop message in the spool of
// <agent>-psyche, and is deleted only once that message is committed. A
// commune ends the run with 0 when stop_at_commune is set; a signoff writes
// "signoff dropped" on stderr and ends it with 0. Returns the exit code.
int listen(std::string_view agent, const ListenOptions& options);

// The message body for one drop: a file_drop event carrying the drop's text.
std::string file_drop_event(std::string_view agent, std::string_view kind, std::string_view written,
                            std::string_view body);

}  // namespace zib
