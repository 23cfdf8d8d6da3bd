#pragma once

#include <sqlite3.h>

#include <memory>

namespace fdi {

// Owners for SQLite handles; the deleters never throw. Statements and blobs
// must be released before their connection.
struct ConnectionCloser {
  void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
struct StatementFinalizer {
  void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
};

struct BlobCloser {
  void operator()(sqlite3_blob* blob) const noexcept { sqlite3_blob_close(blob); }
};

using SqliteConnection = std::unique_ptr<sqlite3, ConnectionCloser>;
using SqliteStatement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;
using SqliteBlob = std::unique_ptr<sqlite3_blob, BlobCloser>;

}  // namespace fdi
