#include "support/spool/spool_bodies.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include "support/home/file_system.h"
#include "support/home/sandbox_home.h"
#include "support/os/unique_fd.h"
#include "support/spool/sqlite_handles.h"
#include "tests/spool_fixtures.h"

namespace fdi {
namespace {

using test_support::exec;
using test_support::kTable;
using test_support::snapshot;
using test_support::write_ahead_log;
using test_support::dead_in_a_transaction;

namespace fs = std::filesystem;
using namespace std::string_literals;

using test_support::kOwner;
using test_support::kEventMarkers;

struct SpoolCase {
  const char* name;
  std::vector<std::string> statements;  // run on a fresh spool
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
      {"a body holding a NUL is read whole", {kTable, "INSERT INTO messages VALUES (1, 0, CAST(x'61006200' AS TEXT))"},
       {"a\0b\0"s}},
      {"an empty body is a body", {kTable, "INSERT INTO messages VALUES (1, 0, ''), (2, 0, 'b')"}, {"", "b"}},
  };
  for (const auto& c : cases) {
    const SandboxHome home = make_sandbox_home();
    const fs::path vok = home.path() / ".vok";
    {
      const SqliteConnection db = test_support::open_test_spool(vok);
      for (const auto& statement : c.statements) exec(db.get(), statement);
    }
    const SpoolBodies bodies = spool_bodies(vok, kOwner);
    EXPECT_EQ(bodies.kept, c.expected) << c.name;
    EXPECT_EQ(bodies.count, c.expected.size()) << c.name;
    EXPECT_FALSE(bodies.found) << c.name;
  }
}

struct StopCase {
  const char* name;
  const char* rows;  // VALUES of messages (id, delivered, body)
  bool found;
  std::uint64_t count;  // bodies read, the one that stopped the read included
};

// The read stops at the first body that holds both markers; nothing after it
// is read, and a body that holds one of them does not stop it.
TEST(SpoolBodies, StopsAtTheFirstBodyHoldingEveryMarker) {
  const StopCase cases[] = {
      {"the first row an event", R"((1, 0, 'kind="commune" type="file_drop"'), (2, 0, 'b'), (3, 0, 'c'))", true, 1},
      {"an event after others", R"((1, 0, 'a'), (2, 0, 'x type="file_drop" kind="commune" y'), (3, 0, 'c'))", true,
       2},
      {"the type alone", R"((1, 0, 'type="file_drop" kind="signoff"'), (2, 0, 'b'))", false, 2},
      {"the kind alone", R"((1, 0, 'type="file_dro" kind="commune"'), (2, 0, 'b'))", false, 2},
      {"a delivered event", R"((1, 1, 'type="file_drop" kind="commune"'), (2, 0, 'b'))", false, 1},
      {"an event that is not text", R"((1, 0, CAST('type="file_drop" kind="commune"' AS BLOB)), (2, 0, 'b'))", false,
       1},
  };
  for (const auto& c : cases) {
    const SandboxHome home = make_sandbox_home();
    const fs::path vok = home.path() / ".vok";
    {
      const SqliteConnection db = test_support::open_test_spool(vok);
      exec(db.get(), kTable);
      exec(db.get(), "INSERT INTO messages VALUES " + std::string(c.rows));
    }
    const SpoolBodies bodies = spool_bodies(vok, kOwner, kEventMarkers);
    EXPECT_EQ(bodies.found, c.found) << c.name;
    EXPECT_EQ(bodies.count, c.count) << c.name;
    EXPECT_EQ(bodies.kept.size(), c.count) << c.name;
  }
}

// A runaway spool costs memory in proportion to what a message shows: whole
// bodies in id order while they and the cost of keeping each stay within the
// bound, every body counted.
TEST(SpoolBodies, KeepsBodiesUpToTheBoundAndCountsEveryOne) {
  const SandboxHome home = make_sandbox_home();
  const fs::path vok = home.path() / ".vok";
  constexpr std::size_t kCost = 1024 + kKeptBodyOverhead;
  constexpr int kFitting = static_cast<int>(kKeptBodyBytes / kCost);
  // The last kept body fills the bound to its last byte; the empty body after
  // it no longer fits, and nothing after that is kept.
  constexpr std::size_t kLast = kKeptBodyBytes - kFitting * kCost - kKeptBodyOverhead;
  {
    const SqliteConnection db = test_support::open_test_spool(vok);
    exec(db.get(), kTable);
    exec(db.get(),
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kFitting) +
             ") INSERT INTO messages SELECT i * 2, 0, printf('%06d', i) || substr(hex(zeroblob(509)), 1, 1018) FROM n");
    exec(db.get(), "INSERT INTO messages VALUES (1, 1, 'delivered, so neither kept nor counted')");
    exec(db.get(), "INSERT INTO messages VALUES (99998, 0, substr(hex(zeroblob(1000)), 1, " + std::to_string(kLast) +
                       ")), (99999, 0, ''), (100000, 0, NULL), (100001, 0, 'z')");
  }
  const SpoolBodies bodies = spool_bodies(vok, kOwner);
  EXPECT_EQ(bodies.count, kFitting + 3u);
  ASSERT_EQ(bodies.kept.size(), kFitting + 1u);
  for (int i = 0; i < kFitting; ++i) {
    char number[12];
    std::snprintf(number, sizeof number, "%06d", i + 1);
    ASSERT_EQ(bodies.kept[i].size(), 1024u);
    ASSERT_TRUE(bodies.kept[i].starts_with(number)) << i;
  }
  EXPECT_EQ(bodies.kept.back().size(), kLast);
  const std::string text = quoted_bodies(bodies);
  EXPECT_TRUE(text.starts_with("[\"000001000000")) << text.substr(0, 40);
  EXPECT_TRUE(text.ends_with("0000\"][\u2026 2 more bodies not kept]")) << text.substr(text.size() - 60);
}

// Empty bodies cost no text, yet each costs its keeping.
TEST(SpoolBodies, ASpoolOfEmptyBodiesIsNotKeptWhole) {
  const SandboxHome home = make_sandbox_home();
  const fs::path vok = home.path() / ".vok";
  {
    const SqliteConnection db = test_support::open_test_spool(vok);
    exec(db.get(), kTable);
    exec(db.get(),
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
         "INSERT INTO messages SELECT i, 0, '' FROM n");
  }
  const SpoolBodies bodies = spool_bodies(vok, kOwner);
  EXPECT_EQ(bodies.count, 100000u);
  EXPECT_EQ(bodies.kept.size(), kKeptBodyBytes / kKeptBodyOverhead);
}

TEST(SpoolBodies, ABodyLargerThanTheBoundIsCountedNotKept) {
  const SandboxHome home = make_sandbox_home();
  const fs::path vok = home.path() / ".vok";
  {
    const SqliteConnection db = test_support::open_test_spool(vok);
    exec(db.get(), kTable);
    exec(db.get(), "INSERT INTO messages VALUES (1, 0, substr(hex(zeroblob(" + std::to_string(kKeptBodyBytes) +
                       ")), 1, " + std::to_string(kKeptBodyBytes + 1) + ")), (2, 0, 'small')");
  }
  const SpoolBodies bodies = spool_bodies(vok, kOwner);
  EXPECT_EQ(bodies.count, 2u);
  EXPECT_TRUE(bodies.kept.empty());
  EXPECT_EQ(quoted_bodies(bodies), "[][\u2026 2 more bodies not kept]");
}

TEST(SpoolBodies, AMissingSpoolReadsEmptyAndIsNotCreated) {
  const SandboxHome home = make_sandbox_home();
  const fs::path vok = home.path() / ".vok";
  EXPECT_EQ(spool_bodies(vok, kOwner).count, 0u);
  EXPECT_FALSE(fs::exists(vok));
  fs::create_directories(spool_path(vok, kOwner).parent_path());
  EXPECT_EQ(spool_bodies(vok, kOwner).count, 0u);
  EXPECT_TRUE(fs::is_empty(spool_path(vok, kOwner).parent_path()));
}

// How a writer leaves its spool, run on a fresh spool directory.
using SpoolMaker = void (*)(const fs::path& vok);

// The probe reads what the CLI left and changes none of it: no checkpoint of
// the log into the database, no journal rolled back in place, no -wal or -shm
// removed or made, no byte of the index written.
TEST(SpoolBodies, ReadsEverySpoolAWriterLeavesAndLeavesEveryFileAsItWas) {
  struct LeftCase {
    const char* name;
    SpoolMaker make;
    std::vector<std::string> files;  // beside the spool, after the writer
  };
  const LeftCase cases[] = {
      {"frames left in the log", [](const fs::path& vok) { write_ahead_log(vok, false); },
       {"spool.db", "spool.db-shm", "spool.db-wal"}},
      {"log folded in on close", [](const fs::path& vok) { write_ahead_log(vok, true); }, {"spool.db"}},
      {"a log without its index (a writer in exclusive locking mode that died)",
       [](const fs::path& vok) {
         write_ahead_log(vok, false);
         fs::remove(spool_path(vok, kOwner).string() + "-shm");
       },
       {"spool.db", "spool.db-wal"}},
      {"a hot journal", dead_in_a_transaction, {"spool.db", "spool.db-journal"}},
  };
  for (const auto& c : cases) {
    const SandboxHome home = make_sandbox_home();
    const fs::path vok = home.path() / ".vok";
    c.make(vok);
    const fs::path dir = spool_path(vok, kOwner).parent_path();
    const auto before = snapshot(dir);
    std::vector<std::string> names;
    for (const auto& [name, bytes] : before) names.push_back(name);
    ASSERT_EQ(names, c.files) << c.name;
    EXPECT_EQ(spool_bodies(vok, kOwner).kept, (std::vector<std::string>{"a", "b", "c"})) << c.name;
    EXPECT_EQ(snapshot(dir), before) << c.name;
  }
}

// A FIFO blocks whoever opens it to read until a writer comes; the probe must
// neither wait on one nor remove it, wherever SQLite would look.
TEST(SpoolBodies, AFifoWhereASpoolFileGoesIsNeitherWaitedOnNorRemoved) {
  struct FifoCase {
    const char* fifo;
    bool write_ahead_log;  // else rollback mode
    bool fold_in;          // the log into the database on close
    std::uint64_t count;
  };
  for (const FifoCase c : {FifoCase{"spool.db", true, false, 0}, FifoCase{"spool.db-wal", true, true, 1},
                           FifoCase{"spool.db-shm", true, false, 1}, FifoCase{"spool.db-journal", false, true, 1}}) {
    const SandboxHome home = make_sandbox_home();
    const fs::path vok = home.path() / ".vok";
    {
      const SqliteConnection db = test_support::open_test_spool(vok);
      if (c.write_ahead_log) exec(db.get(), "PRAGMA journal_mode=WAL");
      exec(db.get(), kTable);
      exec(db.get(), "INSERT INTO messages VALUES (1, 0, 'a')");
      if (!c.fold_in) sqlite3_db_config(db.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    }
    const fs::path dir = spool_path(vok, kOwner).parent_path();
    fs::remove(dir / c.fifo);
    ASSERT_EQ(::mkfifo((dir / c.fifo).c_str(), 0600), 0);
    const auto before = snapshot(dir);
    EXPECT_EQ(spool_bodies(vok, kOwner).count, c.count) << c.fifo;
    EXPECT_EQ(snapshot(dir), before) << c.fifo;
  }
}

// SQLite removes a log beside an empty database, even read-only.
TEST(SpoolBodies, AnEmptySpoolReadsEmptyAndItsLogStays) {
  const SandboxHome home = make_sandbox_home();
  const fs::path vok = home.path() / ".vok";
  write_ahead_log(vok, false);
  write_file(spool_path(vok, kOwner), "");
  const auto before = snapshot(spool_path(vok, kOwner).parent_path());
  EXPECT_EQ(spool_bodies(vok, kOwner).count, 0u);
  EXPECT_EQ(snapshot(spool_path(vok, kOwner).parent_path()), before);
}

// A spool that is a link is read where it leads, with the log beside its
// target, as SQLite would; nothing appears beside either.
TEST(SpoolBodies, ASpoolThatIsALinkIsReadWithTheFilesBesideItsTarget) {
  const SandboxHome home = make_sandbox_home();
  const fs::path elsewhere = home.path() / "elsewhere";
  write_ahead_log(elsewhere, false);
  const fs::path vok = home.path() / ".vok";
  fs::create_directories(spool_path(vok, kOwner).parent_path());
  fs::create_symlink(spool_path(elsewhere, kOwner), spool_path(vok, kOwner));
  const auto target_before = snapshot(spool_path(elsewhere, kOwner).parent_path());
  const auto link_before = snapshot(spool_path(vok, kOwner).parent_path());
  EXPECT_EQ(spool_bodies(vok, kOwner).kept, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(snapshot(spool_path(elsewhere, kOwner).parent_path()), target_before);
  EXPECT_EQ(snapshot(spool_path(vok, kOwner).parent_path()), link_before);
}

// Whatever the home is called: a "?" or "#" cannot start a URI parameter,
// and a path that starts with "//" is no URI authority.
TEST(SpoolBodies, ReadsASpoolWhateverItsPath) {
  const SandboxHome home = make_sandbox_home();
  for (const fs::path& vok : {home.path() / "a ?b=1#c%20d&e;f" / ".vok", fs::path("/" + home.path().native()) / ".vok"}) {
    // With and without a log beside it.
    for (const bool fold_in : {true, false}) {
      write_ahead_log(vok, fold_in);
      EXPECT_EQ(spool_bodies(vok, kOwner).count, 3u) << vok << (fold_in ? " without a log" : " with a log");
      fs::remove_all(vok);
    }
  }
}

// A spool that vanishes between the look and the open reads as missing and
// is not made anew. Another thread links the spool in and unlinks it again
// while the probe reads; only a spool the probe made can be in its way.
TEST(SpoolBodies, ASpoolThatVanishesBeforeTheOpenIsNotCreated) {
  const SandboxHome home = make_sandbox_home();
  const fs::path vok = home.path() / ".vok";
  {
    const SqliteConnection db = test_support::open_test_spool(vok);
    exec(db.get(), kTable);
    exec(db.get(), "INSERT INTO messages VALUES (1, 0, 'a')");
  }
  const fs::path spool = spool_path(vok, kOwner);
  const fs::path aside = spool.parent_path() / "aside.db";
  fs::rename(spool, aside);
  std::atomic<bool> done = false;
  std::atomic<int> found_in_the_way = 0;
  std::jthread mover([&] {
    while (!done) {
      if (::link(aside.c_str(), spool.c_str()) != 0 && errno == EEXIST) ++found_in_the_way;
      ::unlink(spool.c_str());
    }
  });
  for (int i = 0; i < 5000; ++i) ASSERT_LE(spool_bodies(vok, kOwner).count, 1u);
  done = true;
  mover.join();
  EXPECT_EQ(found_in_the_way, 0);
  EXPECT_FALSE(fs::exists(spool));
}

TEST(SpoolBodies, ACorruptSpoolReadsEmptyUnchanged) {
  const SandboxHome home = make_sandbox_home();
  const fs::path vok = home.path() / ".vok";
  fs::create_directories(spool_path(vok, kOwner).parent_path());
  write_file(spool_path(vok, kOwner), std::string(4096, 'x'));
  const auto before = snapshot(spool_path(vok, kOwner).parent_path());
  EXPECT_EQ(spool_bodies(vok, kOwner).count, 0u);
  EXPECT_EQ(snapshot(spool_path(vok, kOwner).parent_path()), before);
}

// A writer still at work on a rollback-mode spool is waited for, whether or
// not its journal is on disk.
TEST(SpoolBodies, WaitsForASpoolLockedByAnotherConnection) {
  for (const char* mode : {"DELETE", "MEMORY", "OFF"}) {
    const SandboxHome home = make_sandbox_home();
    const fs::path vok = home.path() / ".vok";
    test_support::open_test_spool(vok);
    const test_support::WriterProcess writer(vok, [&](sqlite3* db, const std::function<void()>& ready) {
      sqlite3_exec(db, (std::string("PRAGMA journal_mode=") + mode).c_str(), nullptr, nullptr, nullptr);
      sqlite3_exec(db, kTable, nullptr, nullptr, nullptr);
      sqlite3_exec(db, "BEGIN EXCLUSIVE; INSERT INTO messages VALUES (1, 0, 'written under the lock')", nullptr,
                   nullptr, nullptr);
      ready();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
      ::pause();
    });
    ASSERT_TRUE(writer.ready());
    const SpoolBodies bodies = spool_bodies(vok, kOwner);
    EXPECT_EQ(bodies.kept, std::vector<std::string>{"written under the lock"}) << mode << ": " << bodies.state;
  }
}

// A lock held for 1.5 s is waited out; one never let go is given up after the
// busy wait of 5 s, before a budget of 8 s runs out (which would say so).
TEST(SpoolBodies, WaitsOutALockForFiveSecondsAndNoLonger) {
  for (const bool lets_go : {true, false}) {
    SCOPED_TRACE(lets_go ? "lets go after 1.5 s" : "never lets go");
    const SandboxHome home = make_sandbox_home();
    const fs::path vok = home.path() / ".vok";
    test_support::open_test_spool(vok);
    const test_support::WriterProcess writer(vok, [&](sqlite3* db, const std::function<void()>& ready) {
      sqlite3_exec(db, kTable, nullptr, nullptr, nullptr);
      sqlite3_exec(db, "BEGIN EXCLUSIVE; INSERT INTO messages VALUES (1, 0, 'written under the lock')", nullptr,
                   nullptr, nullptr);
      ready();
      if (lets_go) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
      }
      ::pause();
    });
    ASSERT_TRUE(writer.ready());
    const auto started = std::chrono::steady_clock::now();
    const SpoolBodies bodies = read_spool(spool_path(vok, kOwner), {}, {.time = std::chrono::seconds(8)});
    const auto waited = std::chrono::steady_clock::now() - started;
    if (lets_go) {
      EXPECT_EQ(bodies.kept, std::vector<std::string>{"written under the lock"}) << bodies.state;
    } else {
      EXPECT_EQ(bodies.state, "could not read the messages table: \"database is locked\"");
      // A wait shorter than the busy wait cannot come of a busy machine.
      EXPECT_GE(waited, std::chrono::milliseconds(4900));
    }
  }
}

// What the probe met, for a failing case's report: one row per state.
TEST(SpoolBodies, SaysWhatItMet) {
  struct StateCase {
    const char* name;
    void (*make)(const fs::path& spool);  // given where the spool goes, its directory made
    std::string expected;
    bool with_markers = false;
  };
  const auto table = [](const fs::path& spool, const char* sql) {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(spool.c_str(), &raw), SQLITE_OK);
    const SqliteConnection db(raw);
    exec(db.get(), sql);
  };
  static decltype(table) make_table = table;
  const StateCase cases[] = {
      {"missing", [](const fs::path&) {}, "no spool file"},
      {"fifo", [](const fs::path& spool) { ASSERT_EQ(::mkfifo(spool.c_str(), 0600), 0); }, "not a regular file: a FIFO"},
      {"directory", [](const fs::path& spool) { fs::create_directory(spool); }, "not a regular file: a directory"},
      {"socket",
       [](const fs::path& spool) {
         // Bound through the directory's descriptor: the spool's own path may
         // be longer than a socket address holds.
         const UniqueFd directory(::open(spool.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
         const std::string short_path =
             "/proc/self/fd/" + std::to_string(directory.get()) + "/" + spool.filename().native();
         const UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         ASSERT_LT(short_path.size(), sizeof address.sun_path);
         short_path.copy(address.sun_path, short_path.size());
         ASSERT_EQ(::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
       },
       "not a regular file: a socket"},
      {"link to a character device", [](const fs::path& spool) { fs::create_symlink("/dev/null", spool); },
       "not a regular file: a character device"},
      // The owner's directory is a file: there is no spool to read.
      {"file where the directory goes",
       [](const fs::path& spool) {
         fs::remove(spool.parent_path());
         write_file(spool.parent_path(), "x");
       },
       "no spool file"},
      {"empty", [](const fs::path& spool) { write_file(spool, ""); }, "could not open: the file is empty"},
      {"not a database", [](const fs::path& spool) { write_file(spool, std::string(4096, 'x')); },
       "could not read the messages table: \"file is not a database\""},
      {"no messages table", [](const fs::path& spool) { make_table(spool, "CREATE TABLE other (id INTEGER)"); },
       "could not read the messages table: \"no such table: messages\""},
      {"another shape",
       [](const fs::path& spool) { make_table(spool, "CREATE TABLE messages (id INTEGER PRIMARY KEY, text)"); },
       "could not read the messages table: \"no such column: body\""},
      {"rows",
       [](const fs::path& spool) {
         make_table(spool, "CREATE TABLE messages (id INTEGER PRIMARY KEY, delivered INTEGER, body);"
                           "INSERT INTO messages VALUES (1, 0, 'a'), (2, 0, NULL), (3, 0, x'00ff'), (4, 1, 'd'),"
                           "(5, 0, CAST(x'ff' AS TEXT)), (6, 0, 7), (7, 0, 'g')");
       },
       "read 6 rows: 2 undelivered text bodies, 4 skipped (not text or not UTF-8)"},
      {"the event",
       [](const fs::path& spool) {
         make_table(spool, "CREATE TABLE messages (id INTEGER PRIMARY KEY, delivered INTEGER, body);"
                           "INSERT INTO messages VALUES (1, 0, 'a'), "
                           "(2, 0, 'type=\"file_drop\" kind=\"commune\"'), (3, 0, 'c')");
       },
       "read 2 rows: 2 undelivered text bodies, 0 skipped (not text or not UTF-8); stopped at a body holding every "
       "marker",
       true},
      {"a page that breaks the read",
       [](const fs::path& spool) {
         make_table(spool, "PRAGMA page_size=512; CREATE TABLE messages (id INTEGER PRIMARY KEY, delivered INTEGER, "
                           "body); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40) "
                           "INSERT INTO messages SELECT i, 0, printf('%0400d', i) FROM n");
         // The table's last leaf pages overwritten: the rows before them still read.
         std::fstream file(spool, std::ios::in | std::ios::out | std::ios::binary);
         file.seekp(static_cast<std::streamoff>(fs::file_size(spool) - 2048));
         file << std::string(2048, '\xee');
       },
       "", false},
  };
  for (const StateCase& c : cases) {
    SCOPED_TRACE(c.name);
    const SandboxHome home = make_sandbox_home();
    const fs::path vok = home.path() / ".vok";
    fs::create_directories(spool_path(vok, kOwner).parent_path());
    c.make(spool_path(vok, kOwner));
    const SpoolBodies bodies = c.with_markers ? spool_bodies(vok, kOwner, kEventMarkers) : spool_bodies(vok, kOwner);
    if (c.expected.empty()) {
      EXPECT_TRUE(bodies.state.starts_with("read ")) << bodies.state;
      EXPECT_NE(bodies.state.find(" undelivered text bodies, 0 skipped (not text or not UTF-8); then stepping "
                                  "failed: \"database disk image is malformed\""),
                std::string::npos)
          << bodies.state;
      EXPECT_GT(bodies.count, 0u);
      EXPECT_LT(bodies.count, 40u);
    } else {
      EXPECT_EQ(bodies.state, c.expected);
    }
  }
}


// The spool's write-ahead log, byte for byte; big-endian words in it.
fs::path log_beside(const fs::path& vok) { return spool_path(vok, kOwner).string() + "-wal"; }
std::string log_bytes(const fs::path& vok) {
  std::ifstream in(log_beside(vok), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
std::uint32_t word_at(const std::string& bytes, std::size_t at) {
  std::uint32_t word = 0;
  for (std::size_t i = 0; i < 4; ++i) word = word << 8 | static_cast<unsigned char>(bytes[at + i]);
  return word;
}
void set_word(std::string& bytes, std::size_t at, std::uint32_t word) {
  for (std::size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(word >> (24 - 8 * i));
}
std::size_t frame_bytes(const std::string& log) { return word_at(log, 8) + 24; }

// "a", "b" and "c" committed to the log, then a transaction of several
// frames whose commit frame never reached it, as a writer that spilled its
// pages and died leaves it. Returns how many of its frames are left.
std::size_t commit_cut_off(const fs::path& vok) {
  write_ahead_log(vok, false);
  const std::size_t before = log_bytes(vok).size();
  {
    const SqliteConnection db = test_support::open_test_spool(vok);
    exec(db.get(), "PRAGMA wal_autocheckpoint=0");
    exec(db.get(), "WITH RECURSIVE n(i) AS (SELECT 4 UNION ALL SELECT i + 1 FROM n WHERE i < 9) "
                   "INSERT INTO messages SELECT i, 0, hex(zeroblob(800)) FROM n");
    sqlite3_db_config(db.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  }
  const std::string log = log_bytes(vok);
  const std::size_t frames = (log.size() - before) / frame_bytes(log);
  if (frames < 3) ADD_FAILURE() << "the transaction took " << frames << " frames";
  fs::resize_file(log_beside(vok), log.size() - frame_bytes(log));
  return frames - 1;
}

// The log with every whole frame signed again, its header first, with
// checksums over words in the given byte order (as a machine of that order
// writes it) and the given version. SQLite reads it only if it is right.
void sign_log_again(const fs::path& vok, bool big_endian, std::uint32_t version = 3007000) {
  std::string log = log_bytes(vok);
  set_word(log, 0, big_endian ? 0x377f0683 : 0x377f0682);
  set_word(log, 4, version);
  std::uint32_t first = 0;
  std::uint32_t second = 0;
  const auto sum = [&](std::size_t from, std::size_t size) {
    for (std::size_t at = from; at < from + size; at += 8) {
      std::uint32_t words[2] = {word_at(log, at), word_at(log, at + 4)};
      if (!big_endian) {
        for (std::uint32_t& word : words) word = __builtin_bswap32(word);
      }
      first += words[0] + second;
      second += words[1] + first;
    }
  };
  sum(0, 24);
  set_word(log, 24, first);
  set_word(log, 28, second);
  const std::size_t frame = frame_bytes(log);
  for (std::size_t at = 32; at + frame <= log.size(); at += frame) {
    sum(at, 8);
    sum(at + 24, frame - 24);
    set_word(log, at + 16, first);
    set_word(log, at + 20, second);
  }
  write_file(log_beside(vok), log);
}

// The log's byte at `at` changed.
void spoil_log(const fs::path& vok, std::size_t at) {
  std::string log = log_bytes(vok);
  log[at] = static_cast<char>(log[at] ^ 0x5a);
  write_file(log_beside(vok), log);
}

std::string frames_set_aside(std::size_t frames) {
  return "; uncommitted writes set aside: " + std::to_string(frames) + (frames == 1 ? " log frame" : " log frames") +
         " past the last commit";
}

constexpr const char* kReadThree = "read 3 rows: 3 undelivered text bodies, 0 skipped (not text or not UTF-8)";

// What a writer left uncommitted, and SQLite set aside, is said in the state
// and changes no verdict: a hot journal rolled back, frames of the log past
// its last commit (taken as SQLite takes them: its salts, an unbroken
// checksum chain, a header it recovers from).
TEST(SpoolBodies, SaysWhatUncommittedWritesWereSetAside) {
  struct SetAsideCase {
    const char* name;
    std::string (*make)(const fs::path& vok);  // returns the state expected
    std::uint64_t room = kProbeRoom;
  };
  const SetAsideCase cases[] = {
      {"a hot journal rolled back",
       [](const fs::path& vok) {
         dead_in_a_transaction(vok);
         return std::string(kReadThree) + "; uncommitted writes set aside: a hot journal was rolled back";
       }},
      {"a journal that is not hot",
       [](const fs::path& vok) {
         exec(test_support::open_test_spool(vok).get(),
              std::string(kTable) + "; INSERT INTO messages VALUES (1, 0, 'a'), (2, 0, 'b'), (3, 0, 'c')");
         write_file(spool_path(vok, kOwner).string() + "-journal", std::string(512, '\0'));
         return std::string(kReadThree);
       }},
      {"a log whose frames are all committed",
       [](const fs::path& vok) {
         write_ahead_log(vok, false);
         return std::string(kReadThree);
       }},
      {"a log whose last commit frame was cut off",
       [](const fs::path& vok) { return kReadThree + frames_set_aside(commit_cut_off(vok)); }},
      {"the same, signed over big-endian words",
       [](const fs::path& vok) {
         const std::size_t frames = commit_cut_off(vok);
         sign_log_again(vok, true);
         return kReadThree + frames_set_aside(frames);
       }},
      {"the same, its second frame past the commit breaking the checksum chain",
       [](const fs::path& vok) {
         const std::size_t frames = commit_cut_off(vok);
         const std::string log = log_bytes(vok);
         spoil_log(vok, log.size() - (frames - 1) * frame_bytes(log) + 24 + 100);
         return kReadThree + frames_set_aside(1);
       }},
      {"the same, its first frame past the commit with other salts",
       [](const fs::path& vok) {
         const std::size_t frames = commit_cut_off(vok);
         const std::string log = log_bytes(vok);
         spoil_log(vok, log.size() - frames * frame_bytes(log) + 12);
         return std::string(kReadThree);
       }},
      {"the same, its first frame past the commit for page 0, signed again",
       [](const fs::path& vok) {
         const std::size_t frames = commit_cut_off(vok);
         std::string log = log_bytes(vok);
         set_word(log, log.size() - frames * frame_bytes(log), 0);
         write_file(log_beside(vok), log);
         sign_log_again(vok, false);
         return std::string(kReadThree);
       }},
      {"frames with other salts, left from before a restart",
       [](const fs::path& vok) {
         write_ahead_log(vok, false);
         const std::size_t before = log_bytes(vok).size();
         {
           const SqliteConnection db = test_support::open_test_spool(vok);
           exec(db.get(), "PRAGMA wal_autocheckpoint=0; PRAGMA wal_checkpoint(PASSIVE)");
           exec(db.get(), "INSERT INTO messages VALUES (4, 0, 'd')");
           sqlite3_db_config(db.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
         }
         // Written over the log's start, not after its end: the log restarted.
         if (log_bytes(vok).size() != before) ADD_FAILURE() << "the log grew: no restart";
         return std::string("read 4 rows: 4 undelivered text bodies, 0 skipped (not text or not UTF-8)");
       }},
      {"a log whose last commit frame was cut off, read in too little room for its index",
       [](const fs::path& vok) {
         commit_cut_off(vok);
         return std::string(
             "could not read the messages table: \"disk I/O error\"; the private room of 16 KiB ran out");
       },
       16 << 10},
      {"a cut commit in a log whose header's checksum is wrong",
       [](const fs::path& vok) {
         commit_cut_off(vok);
         spoil_log(vok, 24);
         return std::string("could not read the messages table: \"no such table: messages\"");
       }},
      {"a cut commit in a log of another version",
       [](const fs::path& vok) {
         commit_cut_off(vok);
         sign_log_again(vok, false, 3007001);
         return std::string("could not read the messages table: \"unable to open database file\"");
       }},
  };
  for (const SetAsideCase& c : cases) {
    SCOPED_TRACE(c.name);
    const SandboxHome home = make_sandbox_home();
    const fs::path vok = home.path() / ".vok";
    const std::string expected = c.make(vok);
    const SpoolBodies bodies = read_spool(spool_path(vok, kOwner), kEventMarkers, {.room = c.room});
    EXPECT_EQ(bodies.state, expected);
    EXPECT_EQ(bodies.whole, expected.starts_with("read "));
    EXPECT_FALSE(bodies.found);
  }
}


constexpr const char* kEventBody = R"(type="file_drop" kind="commune")";

// A text body of NUL bytes, `bytes` long.
std::string nul_text(std::uint64_t bytes) { return "CAST(zeroblob(" + std::to_string(bytes) + ") AS TEXT)"; }

// Ties on id come in rowid order, and the rowid is named by the first of
// _rowid_, rowid, oid that no column takes: a column by one of those names
// holds values that run against the rowid, so a read ordered by it finds the
// event first. The rows with a body over 1 MiB are read again in pieces,
// which must skip the rows the whole read took in the same order.
TEST(SpoolBodies, TiesOnIdComeInRowidOrderNamedByTheFirstNameNoColumnTakes) {
  struct TieCase {
    std::vector<std::string> taken;  // columns named as a rowid
    bool large;                      // the second tied body over 1 MiB
  };
  const std::vector<std::vector<std::string>> takings = {
      {}, {"_rowid_"}, {"_rowid_", "rowid"}, {"rowid", "oid"}, {"_rowid_", "rowid", "oid"}};
  for (const auto& taken : takings) {
    for (const bool large : {false, true}) {
      std::string names;
      for (const std::string& name : taken) names += name + " ";
      SCOPED_TRACE("taken: " + names + (large ? "with a body over 1 MiB" : "small bodies"));
      std::string columns;
      for (const std::string& name : taken) columns += ", \"" + name + "\" INTEGER";
      // Inserted in rowid order 1 to 5; id 7 four times, then id 3.
      const std::string second = large ? nul_text(kWholeBodyBytes + std::uint64_t{1}) : "'b'";
      const std::string rows[] = {"7, 'a'", "7, " + second, "7, '" + std::string(kEventBody) + "'", "7, 'd'",
                                  "3, 'first'"};
      const SandboxHome home = make_sandbox_home();
      const fs::path vok = home.path() / ".vok";
      {
        const SqliteConnection db = test_support::open_test_spool(vok);
        exec(db.get(), "CREATE TABLE messages (id INTEGER, delivered INTEGER, body" + columns + ")");
        int rowid = 0;
        for (const std::string& row : rows) {
          ++rowid;
          std::string against;
          for (std::size_t i = 0; i < taken.size(); ++i) against += ", " + std::to_string(100 - rowid);
          std::string into;
          for (const std::string& name : taken) into += ", \"" + name + "\"";
          exec(db.get(), "INSERT INTO messages (id, body, delivered" + into + ") VALUES (" + row + ", 0" + against +
                             ")");
        }
      }
      const SpoolBodies bodies = spool_bodies(vok, kOwner, kEventMarkers);
      if (large && taken.size() == 3) {
        // No name is left for the rowid: the body over 1 MiB ends the read,
        // as in a table without rowid.
        EXPECT_FALSE(bodies.found) << bodies.state;
        EXPECT_FALSE(bodies.whole) << bodies.state;
        EXPECT_TRUE(bodies.state.ends_with("; then stepping failed: \"string or blob too big\"")) << bodies.state;
        continue;
      }
      EXPECT_TRUE(bodies.found) << bodies.state;
      EXPECT_TRUE(bodies.whole) << bodies.state;
      EXPECT_EQ(bodies.count, 4u) << bodies.state;
      const std::vector<std::string> kept =
          large ? std::vector<std::string>{"first", "a"}
                : std::vector<std::string>{"first", "a", "b", kEventBody};
      EXPECT_EQ(bodies.kept, kept);
    }
  }
}

// Without a rowid a body cannot be read in pieces: one over 1 MiB ends the
// read, what came before it counted, never found. One of exactly 1 MiB is
// read whole, and in a table with a rowid one over it is read in pieces.
TEST(SpoolBodies, ATableWithoutRowidEndsTheReadAtABodyOverOneMebibyte) {
  struct WithoutRowidCase {
    bool without_rowid;
    std::uint64_t body;
    std::string state;
  };
  const std::string found = "read 3 rows: 3 undelivered text bodies, 0 skipped (not text or not UTF-8); stopped at "
                            "a body holding every marker";
  const WithoutRowidCase cases[] = {
      {true, kWholeBodyBytes, found},
      {true, kWholeBodyBytes + std::uint64_t{1},
       "read 1 rows: 1 undelivered text bodies, 0 skipped (not text or not UTF-8); then stepping failed: \"string "
       "or blob too big\""},
      {false, kWholeBodyBytes + std::uint64_t{1}, found},
  };
  for (const WithoutRowidCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.body) + (c.without_rowid ? " bytes without rowid" : " bytes with a rowid"));
    const SandboxHome home = make_sandbox_home();
    const fs::path vok = home.path() / ".vok";
    {
      const SqliteConnection db = test_support::open_test_spool(vok);
      exec(db.get(), std::string(kTable) + (c.without_rowid ? " WITHOUT ROWID" : ""));
      exec(db.get(), "INSERT INTO messages VALUES (1, 0, 'a'), (2, 0, " + nul_text(c.body) + "), (3, 0, '" +
                         kEventBody + "')");
    }
    const SpoolBodies bodies = spool_bodies(vok, kOwner, kEventMarkers);
    EXPECT_EQ(bodies.state, c.state);
    EXPECT_EQ(bodies.found, c.state == found);
    EXPECT_EQ(bodies.whole, c.state == found);
    EXPECT_EQ(bodies.kept.front(), "a");
  }
}

// Notes met in one read are all said, in turn, each after "; ": two side
// files passed over, or one passed over and a hot journal rolled back. One
// alone is said alone.
TEST(SpoolBodies, TwoNotesAtOnceAreJoinedBySemicolons) {
  struct NotesCase {
    const char* name;
    bool hot_journal;                // else the rows committed in rollback mode
    std::vector<const char*> fifos;  // side files that are FIFOs
    std::string notes;
  };
  const NotesCase cases[] = {
      {"the journal and the log FIFOs", false, {"spool.db-journal", "spool.db-wal"},
       "; \"spool.db-journal\" was passed over: a FIFO; \"spool.db-wal\" was passed over: a FIFO"},
      {"the log a FIFO beside a hot journal", true, {"spool.db-wal"},
       "; \"spool.db-wal\" was passed over: a FIFO; uncommitted writes set aside: a hot journal was rolled back"},
      {"the log a FIFO alone", false, {"spool.db-wal"}, "; \"spool.db-wal\" was passed over: a FIFO"},
  };
  for (const NotesCase& c : cases) {
    SCOPED_TRACE(c.name);
    const SandboxHome home = make_sandbox_home();
    const fs::path vok = home.path() / ".vok";
    if (c.hot_journal) {
      dead_in_a_transaction(vok);
    } else {
      exec(test_support::open_test_spool(vok).get(),
           std::string(kTable) + "; INSERT INTO messages VALUES (1, 0, 'a'), (2, 0, 'b'), (3, 0, 'c')");
    }
    const fs::path dir = spool_path(vok, kOwner).parent_path();
    for (const char* fifo : c.fifos) ASSERT_EQ(::mkfifo((dir / fifo).c_str(), 0600), 0) << fifo;
    const SpoolBodies bodies = read_spool(spool_path(vok, kOwner), kEventMarkers, {});
    EXPECT_EQ(bodies.state, kReadThree + c.notes);
    EXPECT_FALSE(bodies.whole);
    EXPECT_EQ(bodies.kept, (std::vector<std::string>{"a", "b", "c"}));
  }
}

}  // namespace
}  // namespace fdi
