// Spools made to attack the probe: what they name is never reached, what they
// define never runs, what they cost is bounded, and what could not be read is
// said, never read as clean.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "support/home/file_system.h"
#include "support/home/sandbox_home.h"
#include "support/os/unique_fd.h"
#include "support/spool/spool_bodies.h"
#include "support/spool/spool_open.h"
#include "support/text/quoted.h"
#include "tests/held_access.h"
#include "tests/peak_memory.h"
#include "tests/said_in_a_child.h"
#include "tests/spool_fixtures.h"

namespace fdi {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::dead_in_a_transaction;
using test_support::exec;
using test_support::kEventMarkers;
using test_support::kOwner;
using test_support::kTable;
using test_support::open_test_spool;
using test_support::snapshot;
using test_support::write_ahead_log;

constexpr const char* kEvent = R"(<e type="file_drop" kind="commune">drop</e>)";

std::string big_endian(std::uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
          static_cast<char>(value)};
}

// Ends a journal as a writer in a transaction over several databases ends it:
// the lock page's number, the super-journal's name, its length, its checksum
// (the sum of its bytes; `spoil` makes it wrong) and the journal's magic.
void name_a_super_journal(const fs::path& journal, const std::string& name, std::uint32_t spoil = 0) {
  std::uint32_t sum = spoil;
  for (const char c : name) sum += static_cast<std::uint32_t>(static_cast<signed char>(c));
  const std::string record = big_endian(0) + name + big_endian(static_cast<std::uint32_t>(name.size())) +
                             big_endian(sum) + "\xd9\xd5\x05\xf9\x20\xa1\x63\xd7";
  std::ofstream out(journal, std::ios::binary | std::ios::app);
  out << record;
  ASSERT_TRUE(out.flush()) << journal;
}

// What is at a path outside the spool, as far as a test can tell it apart.
std::string what_is_at(const fs::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return "nothing";
  if (S_ISFIFO(status.st_mode)) return "a FIFO";
  return "a file holding \"" + read_utf8_file(path) + "\"";
}

// A writer that died in a transaction left a hot journal that names a
// super-journal. SQLite would test the name, open it and delete it after
// rolling the journal back; the probe refuses SQLite the name, says so, and
// reads nothing it could not read whole. A FIFO there would block an open.
TEST(HostileSpool, AJournalNamingAFileElsewhereNeverReachesIt) {
  struct Target {
    const char* name;
    void (*plant)(const fs::path& path);
    std::uint32_t spoil;  // of the name's checksum: a wrong one makes it no name
  };
  const Target targets[] = {
      {"a file", [](const fs::path& path) { write_file(path, "keep me"); }, 0},
      {"a FIFO", [](const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, 0},
      {"nothing", [](const fs::path&) {}, 0},
      {"a file, under a wrong checksum", [](const fs::path& path) { write_file(path, "keep me"); }, 1},
  };
  // A name that is one of the spool's own files is reached but never opened
  // as a super-journal: SQLite would read it whole into memory.
  for (const char* own : {"spool.db", "spool.db-wal"}) {
    SCOPED_TRACE(own);
    const SandboxHome home = make_sandbox_home();
    const fs::path vok = home.path() / ".vok";
    dead_in_a_transaction(vok);
    const fs::path dir = spool_path(vok, kOwner).parent_path();
    if (std::string_view(own) == "spool.db-wal") {
      write_file(dir / own, "");
      ASSERT_EQ(::truncate((dir / own).c_str(), off_t{64} << 20), 0);
    }
    name_a_super_journal(dir / "spool.db-journal", own);
    const auto before = snapshot(dir);
    const SpoolBodies bodies = spool_bodies(vok, kOwner);
    EXPECT_EQ(snapshot(dir), before);
    EXPECT_EQ(bodies.state, "could not read the messages table: \"unable to open database file\"; SQLite was refused " +
                                quoted_text(own) + " as a super-journal, which is never opened");
    EXPECT_FALSE(bodies.whole);
  }
  for (const Target& target : targets) {
    SCOPED_TRACE(target.name);
    const SandboxHome home = make_sandbox_home();
    const fs::path vok = home.path() / ".vok";
    dead_in_a_transaction(vok);
    const fs::path outside = home.path() / "outside";
    target.plant(outside);
    name_a_super_journal(spool_path(vok, kOwner).string() + "-journal", outside.string(), target.spoil);
    const fs::path dir = spool_path(vok, kOwner).parent_path();
    const auto before = snapshot(dir);
    const std::string outside_before = what_is_at(outside);

    const SpoolBodies bodies = spool_bodies(vok, kOwner);
    EXPECT_EQ(what_is_at(outside), outside_before);
    EXPECT_EQ(snapshot(dir), before);
    if (target.spoil != 0) {
      EXPECT_EQ(bodies.kept, (std::vector<std::string>{"a", "b", "c"}));
      EXPECT_TRUE(bodies.whole) << bodies.state;
    } else {
      EXPECT_EQ(bodies.state, "could not read the messages table: \"disk I/O error\"; SQLite was refused a look at " +
                                  quoted_text(outside.string()) + ", which is not one of the spool's files");
      EXPECT_EQ(bodies.count, 0u);
      EXPECT_FALSE(bodies.whole);
    }
  }
}

// messages must be an ordinary table with id, body and delivered stored in
// it: anything else would run SQL, or a module, that the spool chose. Each is
// read as no messages, with the state saying what was met; the near misses
// (a table without rowid, a generated column the read does not rely on) are
// read.
TEST(HostileSpool, OnlyAnOrdinaryTableWithStoredColumnsIsRead) {
  struct ShapeCase {
    const char* name;
    std::string schema;  // the rows go in as (id, delivered, body) where they can
    std::string state;   // empty: read whole, holding the event
  };
  const ShapeCase cases[] = {
      {"an endless view",
       "CREATE TABLE real (id INTEGER PRIMARY KEY, delivered INTEGER, body); "
       "CREATE VIEW messages AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) "
       "SELECT i AS id, 0 AS delivered, 'x' AS body FROM n",
       "could not read the messages table: it is a view, not an ordinary table"},
      {"a virtual table", "CREATE VIRTUAL TABLE messages USING fts5(id, delivered, body)",
       "could not read the messages table: it is a virtual table, not an ordinary table (\"no such module: fts5\")"},
      {"a generated body",
       "CREATE TABLE messages (id INTEGER PRIMARY KEY, delivered INTEGER, raw, "
       "body GENERATED ALWAYS AS (raw) VIRTUAL)",
       "could not read the messages table: its column \"body\" is generated, not stored"},
      {"a stored generated delivered",
       "CREATE TABLE messages (id INTEGER PRIMARY KEY, raw INTEGER, body, "
       "delivered GENERATED ALWAYS AS (raw) STORED)",
       "could not read the messages table: its column \"delivered\" is generated, not stored"},
      {"a generated id, named in another case",
       "CREATE TABLE messages (\"ID\" GENERATED ALWAYS AS (7), delivered INTEGER, body)",
       "could not read the messages table: its column \"id\" is generated, not stored"},
      {"a table without rowid", std::string(kTable) + " WITHOUT ROWID", ""},
      {"a generated column nothing relies on",
       "CREATE TABLE messages (id INTEGER PRIMARY KEY, delivered INTEGER, body, "
       "shout GENERATED ALWAYS AS (upper(body)) VIRTUAL)",
       ""},
      {"a column named _rowid_", "CREATE TABLE messages (id INTEGER, delivered INTEGER, body, _rowid_)", ""},
  };
  for (const ShapeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const SandboxHome home = make_sandbox_home();
    const fs::path vok = home.path() / ".vok";
    {
      const SqliteConnection db = open_test_spool(vok);
      exec(db.get(), c.schema);
      const char* table = c.state.empty() ? "messages" : "real";
      if (c.state.empty() || std::string_view(c.name) == "an endless view") {
        exec(db.get(), std::string("INSERT INTO ") + table + " (id, delivered, body) VALUES (1, 0, '" + kEvent + "')");
      }
    }
    const SpoolBodies bodies = spool_bodies(vok, kOwner, kEventMarkers);
    if (c.state.empty()) {
      EXPECT_TRUE(bodies.found) << bodies.state;
      EXPECT_TRUE(bodies.whole) << bodies.state;
    } else {
      EXPECT_EQ(bodies.state, c.state);
      EXPECT_EQ(bodies.count, 0u);
      EXPECT_FALSE(bodies.found);
      EXPECT_FALSE(bodies.whole);
    }
  }
}

// SQLite's error texts carry names from the spool's schema: the state shows
// them quoted, valid UTF-8 with every control character written out.
TEST(HostileSpool, NamesFromTheSchemaAreQuotedInTheState) {
  const SandboxHome home = make_sandbox_home();
  const fs::path vok = home.path() / ".vok";
  {
    const SqliteConnection db = open_test_spool(vok);
    exec(db.get(), kTable);
    exec(db.get(), "PRAGMA writable_schema=ON");
    exec(db.get(), "INSERT INTO sqlite_schema VALUES ('table', char(27) || CAST(x'ff' AS TEXT) || char(7), 'x', 0, "
                   "'CREATE TABLE broken (')");
  }
  const SpoolBodies bodies = spool_bodies(vok, kOwner);
  EXPECT_EQ(bodies.state,
            "could not read the messages table: \"malformed database schema (\\u{1b}\uFFFD\\u{7})\"");
}

// Budgets, each met on one side and run out on the other.
TEST(HostileSpool, ARunOutTimeBudgetEndsTheReadAndSaysSo) {
  const SandboxHome home = make_sandbox_home();
  const fs::path vok = home.path() / ".vok";
  {
    const SqliteConnection db = open_test_spool(vok);
    exec(db.get(), kTable);
    exec(db.get(), "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200000) "
                   "INSERT INTO messages SELECT i, 0, 'row' FROM n");
    exec(db.get(), std::string("INSERT INTO messages VALUES (200001, 0, '") + kEvent + "')");
  }
  const SpoolBodies cut = read_spool(spool_path(vok, kOwner), kEventMarkers, {.time = 1ms});
  EXPECT_TRUE(cut.state.ends_with("; the time budget of 1 ms ran out")) << cut.state;
  EXPECT_FALSE(cut.found);
  EXPECT_FALSE(cut.whole);
  const SpoolBodies met = read_spool(spool_path(vok, kOwner), kEventMarkers, {});
  EXPECT_TRUE(met.found) << met.state;
  EXPECT_TRUE(met.whole) << met.state;
  EXPECT_EQ(met.count, 200001u);
}

// A writer that never lets go is waited for until the budget ends, not for
// the busy wait in full.
TEST(HostileSpool, AWriterThatNeverLetsGoIsWaitedForUntilTheBudgetEnds) {
  const SandboxHome home = make_sandbox_home();
  const fs::path vok = home.path() / ".vok";
  exec(open_test_spool(vok).get(), kTable);
  const test_support::WriterProcess writer(vok, [](sqlite3* db, const std::function<void()>& ready) {
    sqlite3_exec(db, "BEGIN EXCLUSIVE; INSERT INTO messages VALUES (1, 0, 'never committed')", nullptr, nullptr,
                 nullptr);
    ready();
    ::pause();
  });
  ASSERT_TRUE(writer.ready());
  const SpoolBodies bodies = read_spool(spool_path(vok, kOwner), {}, {.time = 1000ms});
  EXPECT_EQ(bodies.state, "could not read the messages table: \"database is locked\"; the time budget of 1 s ran out");
  EXPECT_FALSE(bodies.whole);
}

// Ordering rows by an id that is not the key spills to private memory past
// what the page cache holds; a room too small for it is met by reading the
// bodies in pieces after ordering only their rowids.
TEST(HostileSpool, OrderingOutgrowingTheRoomFallsBackToReadingInPieces) {
  const SandboxHome home = make_sandbox_home();
  const fs::path vok = home.path() / ".vok";
  {
    const SqliteConnection db = open_test_spool(vok);
    exec(db.get(), "CREATE TABLE messages (id INTEGER, delivered INTEGER, body)");
    exec(db.get(), "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 8000) "
                   "INSERT INTO messages SELECT 9000 - i, 0, printf('%04d', 9000 - i) || hex(zeroblob(500)) FROM n");
    exec(db.get(), std::string("INSERT INTO messages VALUES (9000, 0, '") + kEvent + "')");
  }
  for (const std::uint64_t room : {std::uint64_t{64} << 20, std::uint64_t{256} << 10}) {
    SCOPED_TRACE(room);
    const SpoolBodies bodies = read_spool(spool_path(vok, kOwner), kEventMarkers, {.room = room});
    EXPECT_TRUE(bodies.found) << bodies.state;
    EXPECT_TRUE(bodies.whole) << bodies.state;
    EXPECT_EQ(bodies.count, 8001u);
    ASSERT_FALSE(bodies.kept.empty());
    EXPECT_TRUE(bodies.kept[0].starts_with("1000")) << bodies.kept[0].substr(0, 8);
    EXPECT_TRUE(bodies.kept[1].starts_with("1001")) << bodies.kept[1].substr(0, 8);
  }
}

// The log is read where it is, its index built in private memory: a room
// that holds the index is enough, whatever the spool's size; one that does
// not is said to have run out.
TEST(HostileSpool, TheLogIsReadInPlaceWithinTheRoom) {
  const SandboxHome home = make_sandbox_home();
  const fs::path vok = home.path() / ".vok";
  write_ahead_log(vok, false);
  {
    const SqliteConnection db = open_test_spool(vok);
    exec(db.get(), "PRAGMA wal_autocheckpoint=0");
    exec(db.get(), std::string("INSERT INTO messages VALUES (4, 0, '") + kEvent + "')");
    sqlite3_db_config(db.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  }
  // A tebibyte the CLI's disk does not hold: SQLite goes by the page count
  // its header gives, and nothing reads the holes.
  const fs::path spool = spool_path(vok, kOwner);
  ASSERT_EQ(::truncate(spool.c_str(), off_t{1} << 40), 0);
  const SpoolBodies fits = read_spool(spool, kEventMarkers, {.room = 64 << 10});
  EXPECT_TRUE(fits.found) << fits.state;
  EXPECT_TRUE(fits.whole) << fits.state;
  EXPECT_EQ(fits.count, 4u);
  const SpoolBodies short_of_room = read_spool(spool, kEventMarkers, {.room = 16 << 10});
  EXPECT_FALSE(short_of_room.found);
  EXPECT_TRUE(short_of_room.state.ends_with("; the private room of 16 KiB ran out")) << short_of_room.state;
  const SpoolBodies odd_room = read_spool(spool, kEventMarkers, {.room = (16 << 10) + 1});
  EXPECT_TRUE(odd_room.state.ends_with("; the private room of 16385 bytes ran out")) << odd_room.state;
  EXPECT_EQ(fs::file_size(spool), std::uintmax_t{1} << 40);
}

// A hot journal is rolled back into the private room: one that holds more
// than the room runs it out, and says so in the room's own unit.
TEST(HostileSpool, AHotJournalLargerThanTheRoomRunsItOut) {
  const SandboxHome home = make_sandbox_home();
  const fs::path vok = home.path() / ".vok";
  {
    const SqliteConnection db = open_test_spool(vok);
    exec(db.get(), kTable);
    exec(db.get(), "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600) "
                   "INSERT INTO messages SELECT i, 0, hex(zeroblob(2000)) FROM n");
  }
  test_support::die_in_a_transaction(vok, "UPDATE messages SET body = 'x'");
  ASSERT_GT(fs::file_size(spool_path(vok, kOwner).native() + "-journal"), std::uintmax_t{2} << 20);
  const SpoolBodies cut = read_spool(spool_path(vok, kOwner), {}, {.room = 1 << 20});
  EXPECT_TRUE(cut.state.ends_with("; the private room of 1 MiB ran out")) << cut.state;
  EXPECT_FALSE(cut.whole);
  const SpoolBodies whole = read_spool(spool_path(vok, kOwner), {}, {});
  EXPECT_TRUE(whole.whole) << whole.state;
  EXPECT_EQ(whole.count, 600u);
}

// A side file that cannot be read is passed over and named; what was read
// without it is not read whole, and a body found in it does not count.
TEST(HostileSpool, ASideFilePassedOverIsNamedAndTheReadIsNotWhole) {
  struct SideCase {
    const char* name;
    bool write_ahead_log;
    bool link;  // a link to a regular file elsewhere, which is never followed; else a directory
    std::string expected_note;
  };
  const SideCase cases[] = {
      {"spool.db-wal", true, false, "\"spool.db-wal\" was passed over: a directory"},
      {"spool.db-journal", false, false, "\"spool.db-journal\" was passed over: a directory"},
      {"spool.db-wal", true, true, "\"spool.db-wal\" was passed over: a link"},
      {"spool.db-journal", false, true, "\"spool.db-journal\" was passed over: a link"},
  };
  for (const SideCase& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.link ? " as a link" : " as a directory"));
    const SandboxHome home = make_sandbox_home();
    const fs::path vok = home.path() / ".vok";
    {
      const SqliteConnection db = open_test_spool(vok);
      if (c.write_ahead_log) exec(db.get(), "PRAGMA journal_mode=WAL");
      exec(db.get(), kTable);
      exec(db.get(), std::string("INSERT INTO messages VALUES (1, 0, '") + kEvent + "')");
    }
    const fs::path dir = spool_path(vok, kOwner).parent_path();
    const SpoolBodies clean = spool_bodies(vok, kOwner, kEventMarkers);
    EXPECT_TRUE(clean.found && clean.whole) << clean.state;
    if (c.link) {
      write_file(home.path() / "elsewhere", std::string(4096, 'x'));
      fs::create_symlink(home.path() / "elsewhere", dir / c.name);
    } else {
      fs::create_directory(dir / c.name);
    }
    const SpoolBodies bodies = spool_bodies(vok, kOwner, kEventMarkers);
    EXPECT_EQ(bodies.count, 1u);
    EXPECT_FALSE(bodies.found);
    EXPECT_FALSE(bodies.whole);
    EXPECT_TRUE(bodies.state.ends_with("; " + c.expected_note)) << bodies.state;
  }
}

// A spool changed under the read, by a process that takes no lock, is read
// again; one that keeps changing is said not to be read whole. Every read of
// the file is held (fanotify) until the spool has been changed, so each of
// the reads finds it changed under it however the threads are scheduled.
TEST(HostileSpool, ASpoolThatKeepsChangingIsNotReadWhole) {
  const SandboxHome home = make_sandbox_home();
  const fs::path vok = home.path() / ".vok";
  {
    const SqliteConnection db = open_test_spool(vok);
    exec(db.get(), kTable);
    exec(db.get(), "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50000) "
                   "INSERT INTO messages SELECT i, 0, 'row' FROM n");
  }
  const UniqueFd spool(::open(spool_path(vok, kOwner).c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(spool);
  test_support::HeldAccess reads(spool_path(vok, kOwner), FAN_ACCESS_PERM);
  if (reads.refused()) GTEST_SKIP() << "holding a read until the spool changed takes CAP_SYS_ADMIN";
  ASSERT_EQ(reads.error(), "");
  int changes = 0;
  // A new modification time at each change: two within one tick of the file
  // system's clock would otherwise look like none.
  timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 0}};
  reads.answer_each([&] {
    ++times[1].tv_sec;
    if (::futimens(spool.get(), times) == 0) ++changes;
  });
  const SpoolBodies bodies = spool_bodies(vok, kOwner, kEventMarkers);
  reads.release();
  EXPECT_GE(changes, 3);
  EXPECT_FALSE(bodies.whole);
  EXPECT_TRUE(bodies.state.ends_with("; the spool changed while it was read, 3 reads: not read whole")) << bodies.state;
  const SpoolBodies still = spool_bodies(vok, kOwner, kEventMarkers);
  EXPECT_TRUE(still.whole) << still.state;
  EXPECT_EQ(still.count, 50000u);
}

// A writer that takes SQLite's locks, in a process of its own and at work all
// through the reads, never tears one: each sees a committed spool, at least
// as long as the last.
TEST(HostileSpool, AWriterAtWorkNeverTearsARead) {
  for (const char* mode : {"DELETE", "WAL"}) {
    SCOPED_TRACE(mode);
    const SandboxHome home = make_sandbox_home();
    const fs::path vok = home.path() / ".vok";
    {
      const SqliteConnection db = open_test_spool(vok);
      exec(db.get(), std::string("PRAGMA journal_mode=") + mode);
      exec(db.get(), kTable);
    }
    const test_support::WriterProcess writer(vok, [](sqlite3* db, const std::function<void()>& ready) {
      // Rows up to a bound, then rewrites of them: commits all through the
      // reads, in a spool that stays small however slow the reader is.
      sqlite3_exec(db, "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);
      constexpr int kRows = 2000;
      for (int i = 1;; ++i) {
        const std::string sql = i <= kRows ? "INSERT INTO messages VALUES (" + std::to_string(i) +
                                                 ", 0, hex(zeroblob(500)))"
                                           : "UPDATE messages SET body = hex(zeroblob(500)) || " + std::to_string(i) +
                                                 " WHERE id = " + std::to_string(i % kRows + 1);
        sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
        if (i == 1) ready();
        std::this_thread::sleep_for(200us);
      }
    });
    ASSERT_TRUE(writer.ready());
    std::uint64_t last = 0;
    for (int read = 0; read < 100; ++read) {
      const SpoolBodies bodies = spool_bodies(vok, kOwner);
      ASSERT_TRUE(bodies.whole) << bodies.state;
      ASSERT_GE(bodies.count, last);
      last = bodies.count;
    }
    EXPECT_GT(last, 1u);
  }
}

// One body of many pieces costs a piece or so at the peak, wherever the
// markers lie; bodies up to kWholeBodyBytes are read whole, larger ones in
// pieces, and both are found. Measured in a child, whose peak starts at what
// it holds at the fork.
TEST(HostileSpool, AHugeBodyIsSearchedInBoundedMemory) {
  struct BodyCase {
    const char* name;
    std::uint64_t filler;  // bytes before the markers
    bool valid = true;
  };
  constexpr std::uint64_t kMarkersBytes = 32;  // type="file_drop" kind="commune" less one
  const BodyCase cases[] = {
      {"read whole at the bound", kWholeBodyBytes - kMarkersBytes - 1},
      {"read in pieces one byte past it", kWholeBodyBytes - kMarkersBytes},
      {"markers across the seam of two pieces", kBodyPieceBytes * 9 - 10},
      {"48 MiB before the markers", std::uint64_t{48} << 20},
      {"ending in a cut sequence", std::uint64_t{3} << 20, false},
  };
  for (const BodyCase& c : cases) {
    SCOPED_TRACE(c.name);
    const SandboxHome home = make_sandbox_home();
    const fs::path vok = home.path() / ".vok";
    {
      const SqliteConnection db = open_test_spool(vok);
      exec(db.get(), kTable);
      exec(db.get(), "INSERT INTO messages VALUES (1, 0, CAST(zeroblob(" + std::to_string(c.filler) +
                         ") AS TEXT) || 'type=\"file_drop\" kind=\"commune\"' || CAST(x'" + (c.valid ? "" : "e2") +
                         "' AS TEXT)), (2, 0, 'after')");
    }
    Pipe pipe = make_pipe();
    const pid_t child = ::fork();
    if (child == 0) {
      pipe.read_end.reset();
      const std::size_t before = test_support::peak_resident_kib();
      const SpoolBodies bodies = spool_bodies(vok, kOwner, kEventMarkers);
      const std::size_t after = test_support::peak_resident_kib();
      const std::string report = std::to_string(after - before) + " " + std::to_string(bodies.found) + " " +
                                 std::to_string(bodies.whole) + " " + std::to_string(bodies.count) + " " + bodies.state;
      ::_exit(::write(pipe.write_end.get(), report.data(), report.size()) == static_cast<ssize_t>(report.size()) ? 0 : 3);
    }
    pipe.write_end.reset();
    std::string report;
    char buffer[4096];
    for (ssize_t got; (got = ::read(pipe.read_end.get(), buffer, sizeof buffer)) > 0;) report.append(buffer, got);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::istringstream fields(report);
    std::size_t grew = 0;
    int found = 0, whole = 0;
    std::uint64_t count = 0;
    std::string state;
    fields >> grew >> found >> whole >> count;
    std::getline(fields >> std::ws, state);
    EXPECT_EQ(found, c.valid ? 1 : 0) << report;
    EXPECT_EQ(whole, 1) << report;
    EXPECT_EQ(count, 1u) << report;
    EXPECT_EQ(state, c.valid ? "read 1 rows: 1 undelivered text bodies, 0 skipped (not text or not UTF-8); stopped at "
                               "a body holding every marker"
                             : "read 2 rows: 1 undelivered text bodies, 1 skipped (not text or not UTF-8)");
    EXPECT_LT(grew, 12u * 1024) << "KiB more at the peak";
  }
}

// SQLite builds the spool's schema in its own heap, and a schema can be as
// large as the file: a list of a million values in a CHECK takes some 100
// bytes a value once parsed. Each statement stays below the longest text a
// read takes (kWholeBodyBytes); there are many. The read's SQLite heap is
// bounded (kProbeHeap): past it the read ends as unreadable, saying why, and
// the process grew by little more than that. A schema of a few thousand
// values reads as usual.
TEST(HostileSpool, ASchemaTooLargeToParseEndsTheReadWithinTheHeapBound) {
  struct SchemaCase {
    const char* name;
    int tables;
    int values;  // in the CHECK list of each table
    bool too_large;
  };
  for (const SchemaCase& c : {SchemaCase{"four tables of a thousand values", 4, 1000, false},
                              SchemaCase{"twenty tables of sixty thousand values", 20, 60'000, true}}) {
    SCOPED_TRACE(c.name);
    const SandboxHome home = make_sandbox_home();
    const fs::path vok = home.path() / ".vok";
    {
      std::string list = "0";
      for (int v = 1; v < c.values; ++v) list += "," + std::to_string(v);
      const SqliteConnection db = open_test_spool(vok);
      exec(db.get(), kTable);
      for (int t = 0; t < c.tables; ++t) {
        exec(db.get(), "CREATE TABLE t" + std::to_string(t) + " (x INTEGER CHECK (x IN (" + list + ")))");
      }
      exec(db.get(), "INSERT INTO messages VALUES (1, 0, 'type=\"file_drop\" kind=\"commune\"')");
    }
    const std::string report = test_support::said_in_a_child([&] {
      // Making the spool took this process's peak far above what is left.
      if (!test_support::reset_peak_resident()) return std::string("the peak could not be reset");
      const std::size_t before = test_support::peak_resident_kib();
      const SpoolBodies bodies = spool_bodies(vok, kOwner, kEventMarkers);
      const std::size_t after = test_support::peak_resident_kib();
      return std::to_string(after - before) + " " + std::to_string(bodies.found) + " " + std::to_string(bodies.whole) +
             " " + bodies.state;
    });
    std::istringstream fields(report);
    std::size_t grew = 0;
    int found = 0, whole = 0;
    std::string state;
    fields >> grew >> found >> whole;
    std::getline(fields >> std::ws, state);
    EXPECT_EQ(found, c.too_large ? 0 : 1) << report;
    EXPECT_EQ(whole, c.too_large ? 0 : 1) << report;
    EXPECT_EQ(state.ends_with("; SQLite's heap of 40 MiB ran out"), c.too_large) << report;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // A sanitizer's allocator takes several times what is asked.
    EXPECT_LT(grew, 64u * 1024) << "KiB more at the peak";
#endif
  }
}

// A body too large to read whole sends the read back to the rows it had not
// taken, read in pieces: the rows before it are neither read again nor lost,
// and keeping stops at the body that does not fit.
TEST(HostileSpool, TheReadInPiecesTakesUpWhereTheWholeReadStopped) {
  const SandboxHome home = make_sandbox_home();
  const fs::path vok = home.path() / ".vok";
  {
    const SqliteConnection db = open_test_spool(vok);
    exec(db.get(), kTable);
    // Past the large body, a blob that holds the event's bytes and a NULL
    // are skipped there as they are in the whole read.
    exec(db.get(), "INSERT INTO messages VALUES (1, 0, 'a'), (2, 0, x'00'), (3, 0, 'b'), "
                   "(4, 0, CAST(zeroblob(" + std::to_string(kWholeBodyBytes + 1) + ") AS TEXT)), (5, 1, 'gone'), "
                   "(6, 0, CAST('" + kEvent + "' AS BLOB)), (7, 0, NULL), (8, 0, 'c'), "
                   "(9, 0, '" + kEvent + "'), (10, 0, 'never read')");
  }
  const SpoolBodies bodies = spool_bodies(vok, kOwner, kEventMarkers);
  EXPECT_EQ(bodies.state, "read 8 rows: 5 undelivered text bodies, 3 skipped (not text or not UTF-8); stopped at a "
                          "body holding every marker");
  EXPECT_EQ(bodies.kept, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(bodies.found);
  EXPECT_TRUE(bodies.whole);
}

// A spool in UTF-16 reads as text converted to UTF-8; a body too large to
// read whole there cannot be read in pieces of UTF-8, and the read says so.
TEST(HostileSpool, ASpoolInUtf16IsReadUpToABodyTooLargeToReadWhole) {
  const SandboxHome home = make_sandbox_home();
  const fs::path vok = home.path() / ".vok";
  {
    const SqliteConnection db = open_test_spool(vok);
    exec(db.get(), "PRAGMA encoding='UTF-16le'");
    exec(db.get(), kTable);
    exec(db.get(), "INSERT INTO messages VALUES (1, 0, 'caf\xC3\xA9')");
  }
  const SpoolBodies small = spool_bodies(vok, kOwner);
  EXPECT_EQ(small.kept, std::vector<std::string>{"caf\xC3\xA9"});
  EXPECT_TRUE(small.whole) << small.state;
  exec(open_test_spool(vok).get(), "INSERT INTO messages VALUES (2, 0, CAST(zeroblob(" +
                                       std::to_string(kWholeBodyBytes) + ") AS TEXT)), (3, 0, 'after')");
  const SpoolBodies large = spool_bodies(vok, kOwner);
  EXPECT_EQ(large.state, "read 1 rows: 1 undelivered text bodies, 0 skipped (not text or not UTF-8); then stepping "
                         "failed: a body larger than 1 MiB in a spool not in UTF-8");
  EXPECT_FALSE(large.whole);
}

// An index is the spool's own account of its rows; one that leaves rows out
// does not hide them.
TEST(HostileSpool, AnIndexThatLeavesRowsOutHidesNone) {
  const SandboxHome home = make_sandbox_home();
  const fs::path vok = home.path() / ".vok";
  {
    const SqliteConnection db = open_test_spool(vok);
    exec(db.get(), kTable);
    exec(db.get(), "CREATE INDEX pending ON messages (delivered, id) WHERE delivered = 1");
    exec(db.get(), "INSERT INTO messages VALUES (1, 0, 'a'), (2, 0, 'b'), (3, 1, 'c')");
    exec(db.get(), "PRAGMA writable_schema=ON");
    exec(db.get(), "UPDATE sqlite_schema SET sql = 'CREATE INDEX pending ON messages (delivered, id)' "
                   "WHERE name = 'pending'");
  }
  const SpoolBodies bodies = spool_bodies(vok, kOwner);
  EXPECT_EQ(bodies.kept, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(bodies.whole) << bodies.state;
}

// The connection's progress handler ends a statement that runs past the
// deadline, one that reads nothing from the spool too; short of it, the same
// statement ends by itself.
TEST(HostileSpool, AStatementPastTheDeadlineIsInterrupted) {
  const SandboxHome home = make_sandbox_home();
  const fs::path vok = home.path() / ".vok";
  exec(open_test_spool(vok).get(), kTable);
  for (const bool past : {false, true}) {
    SCOPED_TRACE(past ? "past the deadline" : "before it");
    std::string problem;
    std::optional<SpoolReader> reader =
        open_spool(spool_path(vok, kOwner), {std::chrono::steady_clock::now() + 60s, 1 << 20}, &problem);
    ASSERT_TRUE(reader) << problem;
    if (past) reader->clock->deadline = std::chrono::steady_clock::now() - 1s;
    const int result = sqlite3_exec(reader->db.get(),
                                    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n LIMIT 200000) "
                                    "SELECT count(*) FROM n",
                                    nullptr, nullptr, nullptr);
    EXPECT_EQ(result, past ? SQLITE_INTERRUPT : SQLITE_OK);
    EXPECT_EQ(reader->clock->ran_out, past);
  }
}

// What changes after the lock the read holds tears it, and changes() names
// it; what changed before does not, nor does a journal SQLite only looked at.
TEST(HostileSpool, ChangesUnderTheHeldLockAreNamed) {
  using Change = void (*)(const fs::path& spool);
  struct ChangeCase {
    const char* name;
    void (*make)(const fs::path& vok);
    Change change;
    bool under_the_lock;  // else before the read takes it
    std::string expected;
  };
  static constexpr auto rows = [](const fs::path& vok) {
    exec(open_test_spool(vok).get(), std::string(kTable) + "; INSERT INTO messages VALUES (1, 0, 'a')");
  };
  static constexpr auto in_a_log = [](const fs::path& vok) { write_ahead_log(vok, false); };
  static constexpr auto touch = [](const fs::path& path) {
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), nullptr, 0), 0);
  };
  const ChangeCase cases[] = {
      {"nothing", rows, [](const fs::path&) {}, true, ""},
      {"the spool touched", rows, [](const fs::path& spool) { touch(spool); }, true,
       "the spool changed while it was read"},
      {"the spool touched before", rows, [](const fs::path& spool) { touch(spool); }, false, ""},
      {"another file in the spool's place", rows,
       [](const fs::path& spool) {
         write_file(spool.string() + ".new", "x");
         fs::rename(spool.string() + ".new", spool);
       },
       true, "the spool was replaced while it was read"},
      {"a hot journal rolled back, then touched", dead_in_a_transaction,
       [](const fs::path& spool) { touch(spool.string() + "-journal"); }, true,
       "its journal changed while it was read"},
      {"a journal only looked at, then touched",
       [](const fs::path& vok) {
         rows(vok);
         write_file(spool_path(vok, kOwner).string() + "-journal", std::string(512, '\0'));
       },
       [](const fs::path& spool) { touch(spool.string() + "-journal"); }, true, ""},
      {"the log restarted", in_a_log,
       [](const fs::path& spool) {
         std::fstream log(spool.string() + "-wal", std::ios::in | std::ios::out | std::ios::binary);
         log.seekp(16);
         log << "salt";
       },
       true, "its log was restarted or cut while it was read"},
      {"the log cut", in_a_log, [](const fs::path& spool) { fs::resize_file(spool.string() + "-wal", 32); }, true,
       "its log was restarted or cut while it was read"},
  };
  for (const ChangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const SandboxHome home = make_sandbox_home();
    const fs::path vok = home.path() / ".vok";
    c.make(vok);
    const fs::path spool = spool_path(vok, kOwner);
    std::string problem;
    std::optional<SpoolReader> reader =
        open_spool(spool, {std::chrono::steady_clock::now() + 60s, 1 << 20}, &problem);
    ASSERT_TRUE(reader) << problem;
    // File times move on the clock's tick: one passes between a change and
    // the lock, and between the lock and a change.
    if (!c.under_the_lock) c.change(spool);
    std::this_thread::sleep_for(20ms);
    reader->vfs->stamp_locks(true);
    ASSERT_EQ(sqlite3_exec(reader->db.get(), "BEGIN; SELECT count(*) FROM messages", nullptr, nullptr, nullptr),
              SQLITE_OK);
    reader->vfs->stamp_locks(false);
    std::this_thread::sleep_for(20ms);
    if (c.under_the_lock) c.change(spool);
    EXPECT_EQ(reader->vfs->changes(), c.expected);
  }
}

// A journal SQLite saw under one lock, while its writer was at work, is looked
// at again under the next: the writer may have committed and removed it in
// between, and rolling its stale pages back would undo the commit.
TEST(HostileSpool, AJournalSeenUnderOneLockIsLookedAtAgainUnderTheNext) {
  const SandboxHome home = make_sandbox_home();
  const fs::path vok = home.path() / ".vok";
  exec(open_test_spool(vok).get(), std::string(kTable) + "; INSERT INTO messages VALUES (1, 0, 'a')");
  const fs::path spool = spool_path(vok, kOwner);
  Pipe to_writer = make_pipe();
  Pipe from_writer = make_pipe();
  const pid_t writer = ::fork();
  if (writer == 0) {
    to_writer.write_end.reset();
    from_writer.read_end.reset();
    sqlite3* db = nullptr;
    sqlite3_open(spool.c_str(), &db);
    sqlite3_busy_timeout(db, 5000);
    // The journal holds the page as it was, the reserved lock keeps it cold.
    sqlite3_exec(db, "BEGIN IMMEDIATE; INSERT INTO messages VALUES (2, 0, 'b')", nullptr, nullptr, nullptr);
    char go = 0;
    (void)!::write(from_writer.write_end.get(), "r", 1);
    (void)!::read(to_writer.read_end.get(), &go, 1);
    const int committed = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    (void)!::write(from_writer.write_end.get(), committed == SQLITE_OK ? "c" : "f", 1);
    ::_exit(0);
  }
  to_writer.read_end.reset();
  from_writer.write_end.reset();
  const auto count = [](sqlite3* db) {
    sqlite3_stmt* raw = nullptr;
    sqlite3_prepare_v2(db, "SELECT count(*) FROM messages", -1, &raw, nullptr);
    const SqliteStatement statement(raw);
    return sqlite3_step(statement.get()) == SQLITE_ROW ? sqlite3_column_int(statement.get(), 0) : -1;
  };
  char said = 0;
  ASSERT_EQ(::read(from_writer.read_end.get(), &said, 1), 1);
  ASSERT_TRUE(fs::exists(spool.string() + "-journal"));
  std::string problem;
  std::optional<SpoolReader> reader = open_spool(spool, {std::chrono::steady_clock::now() + 60s, 1 << 20}, &problem);
  ASSERT_TRUE(reader) << problem;
  EXPECT_EQ(count(reader->db.get()), 1);
  ASSERT_EQ(::write(to_writer.write_end.get(), "g", 1), 1);
  ASSERT_EQ(::read(from_writer.read_end.get(), &said, 1), 1);
  ::waitpid(writer, nullptr, 0);
  ASSERT_EQ(said, 'c');
  ASSERT_FALSE(fs::exists(spool.string() + "-journal"));
  EXPECT_EQ(count(reader->db.get()), 2);
}

// Every open of a spool with a log makes an empty one; a writer's first
// frames in it are no restart.
TEST(HostileSpool, AWritersFirstFramesInAnEmptyLogAreNoChange) {
  const SandboxHome home = make_sandbox_home();
  const fs::path vok = home.path() / ".vok";
  write_ahead_log(vok, true);
  const fs::path spool = spool_path(vok, kOwner);
  ASSERT_FALSE(fs::exists(spool.string() + "-wal"));
  const SqliteConnection writer = open_test_spool(vok);
  exec(writer.get(), "SELECT count(*) FROM messages");
  ASSERT_EQ(fs::file_size(spool.string() + "-wal"), 0u);
  std::string problem;
  std::optional<SpoolReader> reader = open_spool(spool, {std::chrono::steady_clock::now() + 60s, 1 << 20}, &problem);
  ASSERT_TRUE(reader) << problem;
  reader->vfs->stamp_locks(true);
  ASSERT_EQ(sqlite3_exec(reader->db.get(), "BEGIN; SELECT count(*) FROM messages", nullptr, nullptr, nullptr),
            SQLITE_OK);
  reader->vfs->stamp_locks(false);
  exec(writer.get(), "INSERT INTO messages VALUES (4, 0, 'd')");
  ASSERT_GT(fs::file_size(spool.string() + "-wal"), 32u);
  EXPECT_EQ(reader->vfs->changes(), "");
}

// While a log is read, no writer folds it into the spool: the reader holds
// its checkpoint lock shared. Once the reader is gone, the same checkpoint
// runs. Another process keeps the log's index in use throughout, as a CLI
// at work would.
TEST(HostileSpool, NoCheckpointRunsWhileTheLogIsRead) {
  const SandboxHome home = make_sandbox_home();
  const fs::path vok = home.path() / ".vok";
  write_ahead_log(vok, false);
  const fs::path spool = spool_path(vok, kOwner);
  const test_support::WriterProcess user(vok, [](sqlite3* db, const std::function<void()>& ready) {
    sqlite3_exec(db, "SELECT count(*) FROM messages", nullptr, nullptr, nullptr);
    ready();
    ::pause();
  });
  ASSERT_TRUE(user.ready());
  // The first column of a passive checkpoint's row: 1 when it was kept out.
  const auto checkpoint_busy = [&] {
    const pid_t child = ::fork();
    if (child == 0) {
      sqlite3* db = nullptr;
      sqlite3_open(spool.c_str(), &db);
      sqlite3_stmt* statement = nullptr;
      sqlite3_prepare_v2(db, "PRAGMA wal_checkpoint(PASSIVE)", -1, &statement, nullptr);
      ::_exit(sqlite3_step(statement) == SQLITE_ROW ? sqlite3_column_int(statement, 0) : 2);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  const auto spool_bytes = [&] { return snapshot(spool.parent_path()).at("spool.db"); };
  const std::string before = spool_bytes();
  {
    std::string problem;
    std::optional<SpoolReader> reader =
        open_spool(spool, {std::chrono::steady_clock::now() + 60s, 1 << 20}, &problem);
    ASSERT_TRUE(reader) << problem;
    EXPECT_EQ(checkpoint_busy(), 1);
    EXPECT_EQ(spool_bytes(), before);
  }
  EXPECT_EQ(checkpoint_busy(), 0);
  EXPECT_NE(spool_bytes(), before);
}

}  // namespace
}  // namespace fdi
