#include "support/spool/spool_bodies.h"

#include "support/lifetime/report_hooks.h"
#include "support/spool/spool_open.h"
#include "support/text/quoted.h"
#include "support/text/text_search.h"
#include "support/text/utf8.h"

namespace fdi {
namespace {

bool holds_every(std::string_view body, std::span<const std::string_view> markers) noexcept {
  for (const std::string_view marker : markers) {
    if (!contains(body, marker)) return false;
  }
  return true;
}

SqliteStatement prepare_query(const SpoolReader& reader) {
  sqlite3_stmt* raw = nullptr;
  sqlite3_prepare_v2(reader.db.get(), "SELECT body FROM messages WHERE delivered = 0 ORDER BY id ASC", -1, &raw,
                     nullptr);
  return SqliteStatement(raw);
}

}  // namespace

std::filesystem::path spool_path(const std::filesystem::path& vok_home, std::string_view owner) {
  return vok_home / "zibery" / std::string(owner) / "spool.db";
}

namespace {

SpoolBodies read_spool_bodies(const std::filesystem::path& vok_home, std::string_view owner,
                              std::span<const std::string_view> markers) {
  SpoolBodies bodies;
  const std::string path = spool_path(vok_home, owner).native();
  if (!is_valid_utf8(path) || path.find('\0') != std::string::npos) {
    bodies.state = "could not open: the path is not valid UTF-8 or holds a NUL";
    return bodies;
  }
  std::optional<SpoolReader> reader = open_spool_unchanged(path, false, &bodies.state);
  if (!reader) return bodies;
  SqliteStatement statement = prepare_query(*reader);
  // A writer died mid-transaction: read-only, SQLite may not roll its journal
  // back in place, so it is rolled back in a copy.
  if (!statement && sqlite3_extended_errcode(reader->db.get()) == SQLITE_READONLY_ROLLBACK) {
    reader = open_spool_unchanged(path, true, &bodies.state);
    if (!reader) return bodies;
    statement = prepare_query(*reader);
  }
  if (!statement) {
    bodies.state = std::string("could not read the messages table: ") + sqlite3_errmsg(reader->db.get());
    return bodies;
  }

  std::size_t kept_cost = 0;
  bool keeping = true;
  std::uint64_t skipped = 0;
  int stepped;
  while ((stepped = sqlite3_step(statement.get())) == SQLITE_ROW) {
    if (sqlite3_column_type(statement.get(), 0) != SQLITE_TEXT) {
      ++skipped;
      continue;
    }
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0));
    // By its byte count: a body may hold a NUL.
    const std::string_view body(text, static_cast<std::size_t>(sqlite3_column_bytes(statement.get(), 0)));
    if (!is_valid_utf8(body)) {
      ++skipped;
      continue;
    }
    ++bodies.count;
    // Kept in order: once one body does not fit, none after it is kept.
    const std::size_t cost = body.size() + kKeptBodyOverhead;
    if (keeping && cost <= kKeptBodyBytes - kept_cost) {
      bodies.kept.emplace_back(body);
      kept_cost += cost;
    } else {
      keeping = false;
    }
    if (!markers.empty() && holds_every(body, markers)) {
      bodies.found = true;
      break;
    }
  }
  bodies.state = "read " + std::to_string(bodies.count + skipped) + " rows: " + std::to_string(bodies.count) +
                 " undelivered text bodies, " + std::to_string(skipped) + " skipped (not text or not UTF-8)";
  if (bodies.found) {
    bodies.state += "; stopped at a body holding every marker";
  } else if (stepped != SQLITE_DONE) {
    bodies.state += std::string("; then stepping failed: ") + sqlite3_errmsg(reader->db.get());
  }
  return bodies;
}

}  // namespace

SpoolBodies spool_bodies(const std::filesystem::path& vok_home, std::string_view owner,
                         std::span<const std::string_view> markers) {
  SpoolBodies bodies = read_spool_bodies(vok_home, owner, markers);
  if (const SpoolStateReporter report = spool_state_reporter()) report(bodies.state);
  return bodies;
}

std::string quoted_bodies(const SpoolBodies& bodies) {
  std::string text = quoted_list(bodies.kept);
  if (const std::uint64_t not_kept = bodies.count - bodies.kept.size(); not_kept != 0) {
    text += more_not_shown(not_kept, "bodies not kept");
  }
  return text;
}

}  // namespace fdi
