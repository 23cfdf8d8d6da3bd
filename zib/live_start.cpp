#include "zib/live_start.h"

#include <cstdio>
#include <string>

#include "zib/drops.h"
#include "zib/listener.h"
#include "zib/zib_error.h"

namespace zib {

int live_start(std::string_view agent, std::chrono::seconds period) {
  if (const std::optional<Drop> stale = read_drop(agent, DropKind::signoff)) {
    std::string block = "<zib_pending_signoff id=\"" + std::string(agent) + "\">\n";
    block += stale->body;
    if (stale->body.empty() || stale->body.back() != '\n') block += '\n';
    block += "</zib_pending_signoff>\n";
    // Shown before it is deleted: a run that dies in between shows it again
    // next time rather than losing it.
    if (std::fwrite(block.data(), 1, block.size(), stdout) != block.size() || std::fflush(stdout) != 0) {
      throw ZibError(kExitFailure, "cannot write to standard output");
    }
    consume_drop(*stale);
  }
  ListenOptions options;
  options.setup = true;
  options.pulse_interval = period;
  options.stop_at_commune = false;
  return listen(agent, options);
}

}  // namespace zib
