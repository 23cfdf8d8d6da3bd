#include "support/spool/spool_bodies.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/home/file_system.h"
#include "support/home/sandbox_home.h"
#include "support/spool/sqlite_handles.h"

namespace fdi {
namespace {

namespace fs = std::filesystem;

constexpr const char* kOwner = "agent-1-2-psyche";

SqliteConnection open_spool(const fs::path& vok) {
  const fs::path path = spool_path(vok, kOwner);
  fs::create_directories(path.parent_path());
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  return SqliteConnection(db);
}

void exec(sqlite3* db, const std::string& sql) { ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql; }

constexpr const char* kTable = "CREATE TABLE messages (id INTEGER PRIMARY KEY, delivered INTEGER, body)";

struct SpoolCase {
  const char* name;
  std::vector<std::string> statements;  // run on a fresh spool; none: no spool file at all
  std::vector<std::string> expected;
};

TEST(SpoolBodies, ReadsUndeliveredTextBodiesInIdOrder) {
  const SpoolCase cases[] = {
      {"no table", {"CREATE TABLE other (x)"}, {}},
      {"empty table", {kTable}, {}},
      {"delivered rows are left out",
       {kTable, "INSERT INTO messages VALUES (1, 1, 'old'), (2, 0, 'new'), (3, 1, 'older')"},
       {"new"}},
      {"ascending id whatever the insertion order",
       {kTable, "INSERT INTO messages VALUES (30, 0, 'c'), (10, 0, 'a'), (20, 0, 'b')"},
       {"a", "b", "c"}},
      // Without the key, rows come back in insertion order unless ordered.
      {"ascending id when id is not the key",
       {"CREATE TABLE messages (id INTEGER, delivered INTEGER, body)",
        "INSERT INTO messages VALUES (30, 0, 'c'), (10, 0, 'a'), (20, 0, 'b')"},
       {"a", "b", "c"}},
      {"bodies that are not text are skipped",
       {kTable,
        "INSERT INTO messages VALUES (1, 0, 'first'), (2, 0, NULL), (3, 0, 42), (4, 0, 1.5), (5, 0, x'6869'), "
        "(6, 0, 'last')"},
       {"first", "last"}},
      {"text that is not UTF-8 is skipped",
       {kTable, "INSERT INTO messages VALUES (1, 0, CAST(x'61ff62' AS TEXT)), (2, 0, 'ok \xC3\xA9')"},
       {"ok \xC3\xA9"}},
      {"quotes and newlines come back untouched",
       {kTable, "INSERT INTO messages VALUES (1, 0, 'type=\"file_drop\" kind=\"commune\"' || char(10))"},
       {"type=\"file_drop\" kind=\"commune\"\n"}},
  };
  for (const auto& c : cases) {
    const SandboxHome home = make_sandbox_home();
    const fs::path vok = home.path() / ".vok";
    {
      const SqliteConnection db = open_spool(vok);
      for (const auto& statement : c.statements) exec(db.get(), statement);
    }
    EXPECT_EQ(spool_bodies(vok, kOwner), c.expected) << c.name;
  }
}

TEST(SpoolBodies, AMissingSpoolReadsEmptyAndIsNotCreated) {
  const SandboxHome home = make_sandbox_home();
  const fs::path vok = home.path() / ".vok";
  EXPECT_TRUE(spool_bodies(vok, kOwner).empty());
  EXPECT_FALSE(fs::exists(vok));
  fs::create_directories(spool_path(vok, kOwner).parent_path());
  EXPECT_TRUE(spool_bodies(vok, kOwner).empty());
  EXPECT_FALSE(fs::exists(spool_path(vok, kOwner)));
}

TEST(SpoolBodies, ACorruptSpoolReadsEmpty) {
  const SandboxHome home = make_sandbox_home();
  const fs::path vok = home.path() / ".vok";
  fs::create_directories(spool_path(vok, kOwner).parent_path());
  write_file(spool_path(vok, kOwner), std::string(4096, 'x'));
  EXPECT_TRUE(spool_bodies(vok, kOwner).empty());
  EXPECT_EQ(fs::file_size(spool_path(vok, kOwner)), 4096u) << "the spool is never changed";
}

TEST(SpoolBodies, WaitsForASpoolLockedByAnotherConnection) {
  const SandboxHome home = make_sandbox_home();
  const fs::path vok = home.path() / ".vok";
  const SqliteConnection writer = open_spool(vok);
  exec(writer.get(), kTable);
  exec(writer.get(), "BEGIN EXCLUSIVE");
  exec(writer.get(), "INSERT INTO messages VALUES (1, 0, 'written under the lock')");
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    exec(writer.get(), "COMMIT");
  });
  const std::vector<std::string> bodies = spool_bodies(vok, kOwner);
  release.join();
  EXPECT_EQ(bodies, std::vector<std::string>{"written under the lock"});
}

}  // namespace
}  // namespace fdi
