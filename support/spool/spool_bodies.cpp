#include "support/spool/spool_bodies.h"

#include "support/home/file_system.h"
#include "support/spool/sqlite_handles.h"
#include "support/text/utf8.h"

namespace fdi {

std::filesystem::path spool_path(const std::filesystem::path& vok_home, std::string_view owner) {
  return vok_home / "zibery" / std::string(owner) / "spool.db";
}

std::vector<std::string> spool_bodies(const std::filesystem::path& vok_home, std::string_view owner) {
  std::vector<std::string> bodies;
  const std::filesystem::path path = spool_path(vok_home, owner);
  // Checked first because opening read-write would create a missing spool.
  if (!path_exists(path)) return bodies;
  const std::string& name = path.native();
  if (!is_valid_utf8(name) || name.find('\0') != std::string::npos) return bodies;

  sqlite3* raw_db = nullptr;
  const int opened = sqlite3_open_v2(name.c_str(), &raw_db,
                                     SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                                     nullptr);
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
  while (sqlite3_step(statement.get()) == SQLITE_ROW) {
    if (sqlite3_column_type(statement.get(), 0) != SQLITE_TEXT) continue;
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0));
    const std::string_view body(text, static_cast<std::size_t>(sqlite3_column_bytes(statement.get(), 0)));
    if (is_valid_utf8(body)) bodies.emplace_back(body);
  }
  return bodies;
}

}  // namespace fdi
