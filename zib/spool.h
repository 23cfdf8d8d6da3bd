#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace zib {

struct SpoolCloser {
  void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};

// An open spool: $VOK_HOME/zibery/<owner>/spool.db with its messages table
//   messages(id INTEGER PRIMARY KEY, delivered INTEGER NOT NULL DEFAULT 0,
//            created_at TEXT NOT NULL, body TEXT NOT NULL)
// in WAL mode with a 5 s busy timeout.
class Spool {
 public:
  // Opens the owner's spool. With setup, creates what is missing; without,
  // a missing spool is an error.
  static Spool open(const std::filesystem::path& vok_home, std::string_view owner, bool setup);

  // Appends one undelivered message in its own transaction; when this returns
  // the message is committed and durable.
  void append(std::string_view body);

 private:
  explicit Spool(sqlite3* db) : db_(db) {}
  std::unique_ptr<sqlite3, SpoolCloser> db_;
};

std::filesystem::path spool_file(const std::filesystem::path& vok_home, std::string_view owner);

}  // namespace zib
