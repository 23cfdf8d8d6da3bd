#pragma once

// Spools made the way a writer leaves them, for the probe's tests.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>

#include "support/spool/spool_bodies.h"
#include "support/os/unique_fd.h"
#include "support/spool/sqlite_handles.h"

namespace fdi::test_support {

inline constexpr const char* kOwner = "agent-1-2-psyche";
inline constexpr std::string_view kEventMarkers[] = {R"(type="file_drop")", R"(kind="commune")"};
inline constexpr const char* kTable = "CREATE TABLE messages (id INTEGER PRIMARY KEY, delivered INTEGER, body)";

// The spool under vok for kOwner, its directory made; opened as a writer.
inline SqliteConnection open_test_spool(const std::filesystem::path& vok) {
  const std::filesystem::path path = spool_path(vok, kOwner);
  std::filesystem::create_directories(path.parent_path());
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  return SqliteConnection(db);
}

inline void exec(sqlite3* db, const std::string& sql) {
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql << ": " << sqlite3_errmsg(db);
}

// Every entry of a directory: a regular file by its bytes, anything else by its kind.
inline std::map<std::string, std::string> snapshot(const std::filesystem::path& dir) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const auto name = entry.path().filename().string();
    if (entry.is_regular_file()) {
      std::ifstream in(entry.path(), std::ios::binary);
      entries[name] = std::string(std::istreambuf_iterator<char>(in), {});
    } else {
      entries[name] = "<not a regular file>";
    }
  }
  return entries;
}

// Three undelivered rows, "a", "b" and "c", committed to a write-ahead log;
// left in the log (with its index beside it) unless folded in on close.
inline void write_ahead_log(const std::filesystem::path& vok, bool fold_in) {
  const SqliteConnection db = open_test_spool(vok);
  exec(db.get(), "PRAGMA journal_mode=WAL");
  exec(db.get(), "PRAGMA wal_autocheckpoint=0");
  exec(db.get(), kTable);
  exec(db.get(), "INSERT INTO messages VALUES (1, 0, 'a'), (2, 0, 'b')");
  exec(db.get(), "INSERT INTO messages VALUES (3, 0, 'c')");
  if (!fold_in) sqlite3_db_config(db.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
}

// A writer in rollback mode, in a process of its own, that dies in a
// transaction running `changes`: with a page cache of one page, its pages
// already reached the database file, and the journal beside it is hot.
inline void die_in_a_transaction(const std::filesystem::path& vok, const std::string& changes) {
  const pid_t writer = ::fork();
  if (writer == 0) {
    sqlite3* db = nullptr;
    sqlite3_open(spool_path(vok, kOwner).c_str(), &db);
    sqlite3_exec(db, ("PRAGMA cache_size=1; BEGIN; " + changes).c_str(), nullptr, nullptr, nullptr);
    ::_exit(0);
  }
  ::waitpid(writer, nullptr, 0);
}

// "a", "b" and "c" committed, then a writer that dies in a transaction.
inline void dead_in_a_transaction(const std::filesystem::path& vok) {
  {
    const SqliteConnection db = open_test_spool(vok);
    exec(db.get(), kTable);
    exec(db.get(), "INSERT INTO messages VALUES (1, 0, 'a'), (2, 0, 'b'), (3, 0, 'c')");
  }
  die_in_a_transaction(vok, "DELETE FROM messages WHERE id = 2; "
                            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
                            "INSERT INTO messages SELECT 100 + i, 0, hex(zeroblob(2000)) FROM n");
}

// A writer to the spool under vok in a process of its own: a connection of
// the reading process would lose its locks whenever the probe closes the file
// (closing any descriptor of a file drops the process's locks on it). The
// child runs `work` on its own connection, calling ready() once it has done
// what the reader must meet; it is killed and reaped when the owner goes.
class WriterProcess {
 public:
  using Work = std::function<void(sqlite3* db, const std::function<void()>& ready)>;

  WriterProcess(const std::filesystem::path& vok, const Work& work) {
    Pipe pipe = make_pipe();
    pid_ = ::fork();
    if (pid_ == 0) {
      pipe.read_end.reset();
      sqlite3* db = nullptr;
      if (sqlite3_open(spool_path(vok, kOwner).c_str(), &db) != SQLITE_OK) ::_exit(2);
      sqlite3_busy_timeout(db, 5000);
      work(db, [&] { (void)!::write(pipe.write_end.get(), "r", 1); });
      ::_exit(0);
    }
    pipe.write_end.reset();
    char byte = 0;
    ready_ = pid_ > 0 && ::read(pipe.read_end.get(), &byte, 1) == 1;
  }
  ~WriterProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  WriterProcess(const WriterProcess&) = delete;
  WriterProcess& operator=(const WriterProcess&) = delete;

  // Whether the child called ready().
  bool ready() const noexcept { return ready_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace fdi::test_support
