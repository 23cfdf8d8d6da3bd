/*
 * Turns an agent's drops into escaped event messages in a spool, polling until a signoff, a
 * commune if the options say so, the timeout or a failure ends the loop. In each round
 * pending_drops reads the files, file_drop_event wraps each text, the spool takes the message and
 * consume_drop then deletes the file. A crash between the last two steps therefore repeats a
 * message rather than losing it.
 */
#include "zib/listener.h"

#include <cstdio>
#include <string>
#include <thread>

#include "zib/drops.h"
#include "zib/durable_file.h"
#include "zib/spool.h"

namespace zib {
namespace {

// Markup escaping, so a drop's text can never close or forge the event around it.
void append_escaped(std::string& out, std::string_view text) {
  // Each input character is seen once, so the ampersands written here are not escaped again.
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
}

}  // namespace

std::string file_drop_event(std::string_view agent, std::string_view kind, std::string_view written,
                            std::string_view body) {
  std::string event = R"(<zib_event type="file_drop" kind=")";
  append_escaped(event, kind);
  event += R"(" agent=")";
  append_escaped(event, agent);
  event += R"(" written=")";
  append_escaped(event, written);
  event += "\">\n";
  append_escaped(event, body);
  event += "\n</zib_event>";
  return event;
}

int listen(std::string_view agent, const ListenOptions& options) {
  using Clock = std::chrono::steady_clock;
  Spool spool = Spool::open(vok_home_dir(), std::string(agent) + "-psyche", options.setup);
  std::optional<Clock::time_point> deadline;
  if (options.timeout) deadline = Clock::now() + *options.timeout;

  for (;;) {
    bool commune = false;
    bool signoff = false;
    // Both drops are spooled before either flag is acted on, so a commune found together with a
    // signoff is not left behind, and the signoff decides the ending.
    for (const Drop& drop : pending_drops(agent)) {
      spool.append(file_drop_event(agent, drop_kind_name(drop.kind), written_time(drop), drop.body));
      consume_drop(drop);  // only now: the message is committed
      (drop.kind == DropKind::commune ? commune : signoff) = true;
    }
    if (signoff) {
      std::fputs("signoff dropped\n", stderr);
      return 0;
    }
    if (commune) {
      std::fputs("commune dropped\n", stderr);
      if (options.stop_at_commune) return 0;
    }
    const Clock::time_point now = Clock::now();
    if (deadline && now >= *deadline) {
      std::fputs("zib: listener timed out with no drop\n", stderr);
      return kExitListenTimeout;
    }
    Clock::time_point next = now + options.pulse_interval;
    // Capping the sleep gives one last scan at the deadline: with a 5 s pulse and a 12 s timeout,
    // scans fall at about 0, 5, 10 and 12 s.
    if (deadline && *deadline < next) next = *deadline;
    std::this_thread::sleep_until(next);
  }
}

}  // namespace zib
