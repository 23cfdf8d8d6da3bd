// spool_bodies over 100 000 undelivered rows, next to a bare sqlite3_step loop
// over the same query that keeps a copy of each body, as any probe that
// returns them must; round by round (interleaved_rounds.h).
#include <filesystem>
#include <string>
#include <vector>

#include "bench/interleaved_rounds.h"
#include "support/home/sandbox_home.h"
#include "support/spool/spool_bodies.h"
#include "support/spool/sqlite_handles.h"

namespace {

constexpr const char* kOwner = "bench-psyche";

void fill_spool(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  sqlite3* raw = nullptr;
  sqlite3_open(path.c_str(), &raw);
  const fdi::SqliteConnection db(raw);
  sqlite3_exec(db.get(),
               "CREATE TABLE messages (id INTEGER PRIMARY KEY, delivered INTEGER NOT NULL DEFAULT 0, body TEXT);"
               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
               "INSERT INTO messages (delivered, body) SELECT 0, "
               "'<zib_event type=\"file_drop\" kind=\"commune\" agent=\"scan1-4242-1700000000123456789\">' || i || "
               "' phase 30 scan-emit test body</zib_event>' FROM n;",
               nullptr, nullptr, nullptr);
}

std::vector<std::string> bare_step_loop(const std::string& path) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db, "SELECT body FROM messages WHERE delivered = 0 ORDER BY id ASC", -1, &statement, nullptr);
  std::vector<std::string> bodies;
  while (sqlite3_step(statement) == SQLITE_ROW) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    bodies.emplace_back(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, 0)));
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return bodies;
}

}  // namespace

int main() {
  const fdi::SandboxHome home = fdi::make_unique_directory(std::filesystem::temp_directory_path());
  const auto vok = home.path() / ".vok";
  const std::string path = fdi::spool_path(vok, kOwner);
  fill_spool(path);
  std::size_t probed = 0;
  std::size_t stepped = 0;
  const fdi::bench::RoundTimes times = fdi::bench::interleave(
      100, [&] { probed = fdi::spool_bodies(vok, kOwner).size(); }, [&] { stepped = bare_step_loop(path).size(); });
  const double ratio = fdi::bench::median_ratio(times);
  const bool whole = probed == 100000 && stepped == 100000;
  fdi::bench::report(whole ? "spool_bodies(100 000 rows) / bare step loop keeping copies"
                           : "spool_bodies (SHORT READ: figure void)",
                     fdi::bench::fixed(ratio, "x"), "<= 1.05x", whole && ratio <= 1.05);
}
