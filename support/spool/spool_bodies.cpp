#include "support/spool/spool_bodies.h"

#include <sys/stat.h>
#include <unistd.h>

#include "support/spool/sqlite_handles.h"
#include "support/text/quoted.h"
#include "support/text/text_search.h"
#include "support/text/utf8.h"

namespace fdi {
namespace {

bool exists(const std::string& path) noexcept { return ::access(path.c_str(), F_OK) == 0; }

// The file: URI of an absolute path with the query, every byte but the
// unreserved ones percent-encoded, so that no "?" or "#" in the path can
// become a parameter of its own.
std::string file_uri(std::string_view path, std::string_view query) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file:";
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                            (byte >= '0' && byte <= '9') || c == '/' || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      uri += c;
    } else {
      uri += '%';
      uri += kHex[byte >> 4];
      uri += kHex[byte & 0xF];
    }
  }
  uri += '?';
  uri += query;
  return uri;
}

// How to open the spool read-only so that SQLite writes nothing at all, not
// even beside it. A read-only connection still creates a missing -wal and
// -shm for a database in write-ahead-log mode, and writes its read marks into
// an existing -shm.
std::string_view read_only_query(const std::string& spool) {
  // The log holds frames not yet in the database: read them through the
  // index without writing to it (SQLite builds a private copy when it may not
  // use the shared one). Without an index the log cannot be read unchanged,
  // and the read fails.
  if (exists(spool + "-wal")) return "readonly_shm=1";
  // A rollback journal may be hot: plain read-only, so that SQLite refuses to
  // read rather than roll it back or read around it.
  if (exists(spool + "-journal")) return "mode=ro";
  // The database file is the whole spool: read it as it is, creating no log
  // and taking no lock.
  return "immutable=1";
}

bool holds_every(std::string_view body, std::span<const std::string_view> markers) noexcept {
  for (const std::string_view marker : markers) {
    if (!contains(body, marker)) return false;
  }
  return true;
}

}  // namespace

std::filesystem::path spool_path(const std::filesystem::path& vok_home, std::string_view owner) {
  return vok_home / "zibery" / std::string(owner) / "spool.db";
}

SpoolBodies spool_bodies(const std::filesystem::path& vok_home, std::string_view owner,
                         std::span<const std::string_view> markers) {
  SpoolBodies bodies;
  const std::string path = spool_path(vok_home, owner).native();
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) return bodies;
  // Opening a FIFO for reading would wait for a writer; no device is a spool.
  if (!S_ISREG(status.st_mode)) return bodies;
  if (!is_valid_utf8(path) || path.find('\0') != std::string::npos) return bodies;

  sqlite3* raw_db = nullptr;
  // Read-only and never created: a spool removed since the check reads as missing.
  const int opened = sqlite3_open_v2(file_uri(path, read_only_query(path)).c_str(), &raw_db,
                                     SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  const SqliteConnection db(raw_db);  // a failed open still hands back a handle to close
  if (opened != SQLITE_OK) return bodies;
  sqlite3_extended_result_codes(db.get(), 1);
  sqlite3_busy_timeout(db.get(), 5000);

  sqlite3_stmt* raw_statement = nullptr;
  if (sqlite3_prepare_v2(db.get(), "SELECT body FROM messages WHERE delivered = 0 ORDER BY id ASC", -1,
                         &raw_statement, nullptr) != SQLITE_OK) {
    return bodies;
  }
  const SqliteStatement statement(raw_statement);
  std::size_t kept_bytes = 0;
  bool keeping = true;
  while (sqlite3_step(statement.get()) == SQLITE_ROW) {
    if (sqlite3_column_type(statement.get(), 0) != SQLITE_TEXT) continue;
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0));
    // By its byte count: a body may hold a NUL.
    const std::string_view body(text, static_cast<std::size_t>(sqlite3_column_bytes(statement.get(), 0)));
    if (!is_valid_utf8(body)) continue;
    ++bodies.count;
    // Kept in order: once one body does not fit, none after it is kept.
    if (keeping && body.size() <= kKeptBodyBytes - kept_bytes) {
      bodies.kept.emplace_back(body);
      kept_bytes += body.size();
    } else {
      keeping = false;
    }
    if (!markers.empty() && holds_every(body, markers)) {
      bodies.found = true;
      break;
    }
  }
  return bodies;
}

std::string quoted_bodies(const SpoolBodies& bodies) {
  std::string text = quoted_list(bodies.kept);
  if (const std::uint64_t not_kept = bodies.count - bodies.kept.size(); not_kept != 0) {
    text += "[\u2026 " + std::to_string(not_kept) + " more bodies not kept]";
  }
  return text;
}

}  // namespace fdi
