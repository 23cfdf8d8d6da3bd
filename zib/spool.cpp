/*
 * Stores messages in a per-owner SQLite database. Opening settles whether the file may be created,
 * configures the connection and hands it over in an owning object; each append then runs as one
 * write transaction on that connection. SQLite errors surface as ZibError carrying the
 * connection's own message.
 */
#include "zib/spool.h"

#include <sys/stat.h>

#include "zib/durable_file.h"
#include "zib/zib_error.h"

namespace zib {
namespace {

struct StatementFinalizer {
  void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
};

// Reads the error state held by the connection, so call it before any other SQLite call on db
// replaces that state.
[[noreturn]] void spool_failure(sqlite3* db, const std::string& what) {
  throw ZibError(kExitFailure, "spool: " + what + ": " + sqlite3_errmsg(db) + " (code " +
                                   std::to_string(sqlite3_extended_errcode(db)) + ")");
}

void exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) spool_failure(db, sql);
}

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS messages ("
    " id INTEGER PRIMARY KEY,"
    " delivered INTEGER NOT NULL DEFAULT 0,"
    " created_at TEXT NOT NULL,"
    " body TEXT NOT NULL)";

}  // namespace

std::filesystem::path spool_file(const std::filesystem::path& vok_home, std::string_view owner) {
  return vok_home / "zibery" / std::string(owner) / "spool.db";
}

Spool Spool::open(const std::filesystem::path& vok_home, std::string_view owner, bool setup) {
  const std::filesystem::path path = spool_file(vok_home, owner);
  if (setup) {
    create_private_directories(path.parent_path());
  } else {
    // The open flags below include CREATE, so without this check a missing spool would silently
    // become a new, empty database.
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) {
      throw ZibError(kExitFailure, "no spool at " + path.string() + "; run the listener with --setup first");
    }
  }
  sqlite3* raw = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  const int opened = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  // Takes ownership before the result is checked, because SQLite usually returns a handle even
  // when opening fails, and it must still be closed.
  Spool spool(raw);
  if (opened != SQLITE_OK) spool_failure(raw, "cannot open " + path.string());
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, 5000);
  exec(raw, "PRAGMA journal_mode=WAL");
  // FULL: a committed message survives a crash of the machine, not only of zib.
  exec(raw, "PRAGMA synchronous=FULL");
  // The listener runs once per pulse: leave the committed WAL for the next
  // writer's checkpoint instead of paying for one at every exit.
  sqlite3_db_config(raw, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  if (setup) {
    // IF NOT EXISTS lets setup be repeated on a spool that already holds messages.
    exec(raw, kSchema);
  }
  return spool;
}

void Spool::append(std::string_view body) {
  sqlite3* db = db_.get();
  // Passing -1 reads the limit without changing it. The limit fits in an int, so the size cast at
  // the bind below cannot overflow.
  if (body.size() > static_cast<std::size_t>(sqlite3_limit(db, SQLITE_LIMIT_LENGTH, -1))) {
    throw ZibError(kExitFailure, "spool: message too large");
  }
  // IMMEDIATE takes the write lock now, so waiting for another writer happens here and not at the
  // insert.
  exec(db, "BEGIN IMMEDIATE");
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, "INSERT INTO messages (delivered, created_at, body) VALUES (0, strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), ?1)",
                         -1, &raw, nullptr) != SQLITE_OK) {
    // Copied before the rollback, which would overwrite the connection's error message.
    const std::string failure = std::string("cannot prepare insert: ") + sqlite3_errmsg(db);
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    throw ZibError(kExitFailure, "spool: " + failure);
  }
  const std::unique_ptr<sqlite3_stmt, StatementFinalizer> insert(raw);
  sqlite3_bind_text(raw, 1, body.data(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
  if (sqlite3_step(raw) != SQLITE_DONE) {
    const std::string failure = std::string("cannot insert: ") + sqlite3_errmsg(db);
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    throw ZibError(kExitFailure, "spool: " + failure);
  }
  exec(db, "COMMIT");
}

}  // namespace zib
