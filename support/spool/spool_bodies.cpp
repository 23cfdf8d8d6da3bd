#include "support/spool/spool_bodies.h"

#include <memory>
#include <optional>

#include "support/lifetime/report_hooks.h"
#include "support/spool/body_scan.h"
#include "support/spool/probe_heap.h"
#include "support/spool/spool_open.h"
#include "support/text/quoted.h"
#include "support/text/text_search.h"
#include "support/text/utf8.h"

namespace fdi {
namespace {

using Clock = std::chrono::steady_clock;

// A temporary store of the reader's own (the sorter's spill) goes through the
// VFS, where the room bounds it; a small page cache; no write of any kind.
constexpr const char* kSettings =
    "PRAGMA query_only=1; PRAGMA temp_store=FILE; PRAGMA cache_size=-2048; PRAGMA cell_size_check=1; "
    "PRAGMA mmap_size=0";

std::string sqlite_says(sqlite3* db) { return quoted_text(decode_utf8_lossy(sqlite3_errmsg(db))); }

SqliteStatement prepare(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* raw = nullptr;
  sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr);
  return SqliteStatement(raw);
}

bool holds_every(std::string_view body, std::span<const std::string_view> markers) noexcept {
  for (const std::string_view marker : markers) {
    if (!contains(body, marker)) return false;
  }
  return true;
}

// How messages is made, as far as the read relies on it.
struct Shape {
  std::string problem;  // why it is not read; empty when it is
  std::string rowid;    // a name for its rowid no column takes; empty when it has none
};

// messages must be an ordinary table whose id, body and delivered are stored:
// a view or a generated column would run SQL the spool chose, and a virtual
// table a module on its arguments. SQLite's own parse of the schema tells,
// not the text of sqlite_schema, which may say anything. A table that is
// missing or lacks a column is left to the query, whose error says so.
Shape table_shape(sqlite3* db) {
  Shape shape;
  const bool table = sqlite3_table_column_metadata(db, "main", "messages", nullptr, nullptr, nullptr, nullptr,
                                                   nullptr, nullptr) == SQLITE_OK;
  if (!table && sqlite3_errcode(db) != SQLITE_ERROR) {
    shape.problem = sqlite_says(db);
    return shape;
  }
  // Lists a view's columns too (without running it); a virtual table's only
  // through its module, and there is none.
  const SqliteStatement columns = prepare(db, "SELECT name, hidden FROM pragma_table_xinfo('messages', 'main')");
  if (!columns) {
    shape.problem = sqlite_says(db);
    return shape;
  }
  std::vector<std::string> names;
  int stepped;
  while ((stepped = sqlite3_step(columns.get())) == SQLITE_ROW) {
    const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(columns.get(), 0));
    if (name == nullptr) continue;
    names.emplace_back(name);
    if (sqlite3_column_int(columns.get(), 1) == 0) continue;
    for (const char* relied_on : {"id", "body", "delivered"}) {
      if (sqlite3_stricmp(name, relied_on) == 0 && shape.problem.empty()) {
        shape.problem = "its column " + quoted_text(relied_on) + " is generated, not stored";
      }
    }
  }
  if (!table) {
    if (!names.empty()) shape.problem = "it is a view, not an ordinary table";
    return shape;
  }
  if (stepped != SQLITE_DONE) {
    shape.problem = sqlite3_errcode(db) == SQLITE_ERROR
                        ? "it is a virtual table, not an ordinary table (" + sqlite_says(db) + ")"
                        : sqlite_says(db);
    return shape;
  }
  for (const char* alias : {"_rowid_", "rowid", "oid"}) {
    bool taken = false;
    for (const std::string& name : names) taken = taken || sqlite3_stricmp(name.c_str(), alias) == 0;
    if (taken) continue;
    // A table without rowid has none to name.
    if (sqlite3_table_column_metadata(db, "main", "messages", alias, nullptr, nullptr, nullptr, nullptr, nullptr) ==
        SQLITE_OK) {
      shape.rowid = alias;
    }
    break;
  }
  return shape;
}

// The bodies of one read, kept, counted and skipped as they come.
class Tally {
 public:
  Tally(SpoolBodies& bodies, std::span<const std::string_view> markers) : bodies_(bodies), markers_(markers) {}

  std::uint64_t rows() const noexcept { return bodies_.count + skipped_; }
  std::uint64_t skipped() const noexcept { return skipped_; }
  void skip() noexcept { ++skipped_; }

  // Whether a body of this size is kept, were it valid.
  bool would_keep(std::uint64_t size) const noexcept {
    const std::size_t left = kKeptBodyBytes - kept_cost_;
    return keeping_ && kKeptBodyOverhead <= left && size <= left - kKeptBodyOverhead;
  }

  // A body read whole; true when it holds every marker.
  bool whole_body(std::string_view body) {
    if (!is_valid_utf8(body)) {
      skip();
      return false;
    }
    count(body.size(), [&] { bodies_.kept.emplace_back(body); });
    return !markers_.empty() && holds_every(body, markers_);
  }

  // A body read in pieces; kept holds it whole when would_keep said so.
  bool scanned_body(const BodyScan& scan, std::uint64_t size, std::string& kept) {
    if (!scan.valid_utf8()) {
      skip();
      return false;
    }
    count(size, [&] { bodies_.kept.push_back(std::move(kept)); });
    return !markers_.empty() && scan.holds_every_marker();
  }

 private:
  // Kept in order: once one body does not fit, none after it is kept.
  template <typename Keep>
  void count(std::uint64_t size, Keep keep) {
    ++bodies_.count;
    if (would_keep(size)) {
      keep();
      kept_cost_ += static_cast<std::size_t>(size) + kKeptBodyOverhead;
    } else {
      keeping_ = false;
    }
  }

  SpoolBodies& bodies_;
  std::span<const std::string_view> markers_;
  std::size_t kept_cost_ = 0;
  bool keeping_ = true;
  std::uint64_t skipped_ = 0;
};

// How a read of the rows ended.
struct Ending {
  bool started = true;  // else failure is why the query could not be prepared
  bool found = false;
  std::string failure;  // "; then stepping failed: ..." and the like; empty when it ran to the end
};

// Every row in one go, each body whole; the usual read. Stops short with
// SQLITE_TOOBIG at a body larger than kWholeBodyBytes, and with SQLITE_FULL
// when ordering the rows outgrew the room: *fallback says so.
Ending read_whole_bodies(sqlite3* db, const Shape& shape, Tally& tally, bool* fallback) {
  // The rowid after id, so that the rows come in the order the read in
  // pieces sees them, and rows with one id in one order. Not through an
  // index: an index is the spool's own account of its rows, and may leave
  // some out.
  const std::string tie = shape.rowid.empty() ? "" : ", " + shape.rowid + " ASC";
  const SqliteStatement statement = prepare(db, "SELECT body FROM messages NOT INDEXED WHERE delivered = 0 ORDER BY id ASC" + tie);
  Ending ending;
  if (!statement) {
    ending.started = false;
    ending.failure = sqlite_says(db);
    return ending;
  }
  int stepped;
  while ((stepped = sqlite3_step(statement.get())) == SQLITE_ROW) {
    if (sqlite3_column_type(statement.get(), 0) != SQLITE_TEXT) {
      tally.skip();
      continue;
    }
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0));
    // By its byte count: a body may hold a NUL.
    const std::string_view body(text, static_cast<std::size_t>(sqlite3_column_bytes(statement.get(), 0)));
    if (tally.whole_body(body)) {
      ending.found = true;
      return ending;
    }
  }
  if (stepped == SQLITE_DONE) return ending;
  const int code = sqlite3_errcode(db);
  *fallback = !shape.rowid.empty() && (code == SQLITE_TOOBIG || code == SQLITE_FULL);
  ending.failure = "; then stepping failed: " + sqlite_says(db);
  return ending;
}

bool is_utf8_database(sqlite3* db) {
  const SqliteStatement encoding = prepare(db, "PRAGMA encoding");
  if (!encoding || sqlite3_step(encoding.get()) != SQLITE_ROW) return false;
  const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(encoding.get(), 0));
  return name != nullptr && std::string_view(name) == "UTF-8";
}

// The rows again from the first one the whole read did not take, each text
// body read in pieces of kBodyPieceBytes through the incremental blob API:
// one body costs a piece, whatever its size. Only the rowids are ordered.
Ending read_bodies_in_pieces(sqlite3* db, const Shape& shape, std::span<const std::string_view> markers,
                             Tally& tally, SpoolClock& clock) {
  Ending ending;
  // Reading a blob runs no statement, so the progress handler never sees it,
  // and pages SQLite holds are read without the VFS: the deadline is looked
  // at here, before each row and each piece.
  const auto past_deadline = [&] {
    if (Clock::now() < clock.deadline) return false;
    clock.ran_out = true;
    ending.failure = "; then reading a body stopped at the deadline";
    return true;
  };
  if (!is_utf8_database(db)) {
    ending.failure = "; then stepping failed: a body larger than " + std::to_string(kWholeBodyBytes >> 20) +
                     " MiB in a spool not in UTF-8";
    return ending;
  }
  const SqliteStatement statement =
      prepare(db, "SELECT " + shape.rowid + ", typeof(body) = 'text' FROM messages NOT INDEXED WHERE delivered = 0 "
                  "ORDER BY id ASC, " + shape.rowid + " ASC");
  if (!statement) {
    ending.failure = "; then stepping failed: " + sqlite_says(db);
    return ending;
  }
  const std::uint64_t taken = tally.rows();
  std::uint64_t passed = 0;
  SqliteBlob blob;
  std::string piece(kBodyPieceBytes, '\0');
  int stepped;
  while ((stepped = sqlite3_step(statement.get())) == SQLITE_ROW) {
    if (passed < taken) {
      ++passed;
      continue;
    }
    if (past_deadline()) return ending;
    if (sqlite3_column_int(statement.get(), 1) == 0) {
      tally.skip();
      continue;
    }
    const sqlite3_int64 rowid = sqlite3_column_int64(statement.get(), 0);
    int opened;
    if (blob) {
      opened = sqlite3_blob_reopen(blob.get(), rowid);
    } else {
      sqlite3_blob* raw = nullptr;
      opened = sqlite3_blob_open(db, "main", "messages", "body", rowid, 0, &raw);
      blob.reset(raw);
    }
    if (opened != SQLITE_OK) {
      ending.failure = "; then reading a body failed: " + sqlite_says(db);
      return ending;
    }
    const auto size = static_cast<std::uint64_t>(sqlite3_blob_bytes(blob.get()));
    const bool keep = tally.would_keep(size);
    std::string kept;
    BodyScan scan(markers);
    for (std::uint64_t offset = 0; offset < size; offset += piece.size()) {
      if (past_deadline()) return ending;
      const auto length = static_cast<int>(std::min<std::uint64_t>(piece.size(), size - offset));
      if (sqlite3_blob_read(blob.get(), piece.data(), length, static_cast<int>(offset)) != SQLITE_OK) {
        ending.failure = "; then reading a body failed: " + sqlite_says(db);
        return ending;
      }
      const std::string_view read(piece.data(), static_cast<std::size_t>(length));
      scan.add(read);
      if (keep) kept += read;
    }
    if (tally.scanned_body(scan, size, kept)) {
      ending.found = true;
      return ending;
    }
  }
  if (stepped != SQLITE_DONE) ending.failure = "; then stepping failed: " + sqlite_says(db);
  return ending;
}

// What one read of the spool saw, and what changed under it.
struct Read {
  SpoolBodies bodies;
  std::string changes;
};

void read_rows(SpoolReader& reader, std::span<const std::string_view> markers, SpoolBodies& bodies) {
  sqlite3* db = reader.db.get();
  sqlite3_limit(db, SQLITE_LIMIT_LENGTH, kWholeBodyBytes);
  // One transaction, its shared lock taken by the read of the header and
  // held to the end, so that a read in pieces after the whole one sees the
  // same spool. The schema is read under locks of its own before; SQLite
  // reads it again should a writer change it in between.
  reader.vfs->stamp_locks(true);
  const int begun = sqlite3_exec(db, "BEGIN; PRAGMA user_version", nullptr, nullptr, nullptr);
  reader.vfs->stamp_locks(false);
  if (begun != SQLITE_OK) {
    bodies.state = "could not read the messages table: " + sqlite_says(db);
    return;
  }
  if (sqlite3_exec(db, kSettings, nullptr, nullptr, nullptr) != SQLITE_OK) {
    bodies.state = "could not read the messages table: " + sqlite_says(db);
    return;
  }
  const Shape shape = table_shape(db);
  if (!shape.problem.empty()) {
    bodies.state = "could not read the messages table: " + shape.problem;
    return;
  }
  Tally tally(bodies, markers);
  bool fallback = false;
  Ending ending = read_whole_bodies(db, shape, tally, &fallback);
  if (fallback) {
    // A full room may have ended the transaction: the read in pieces takes
    // one again, measured against the first stamp.
    if (sqlite3_get_autocommit(db) != 0) sqlite3_exec(db, "BEGIN; PRAGMA user_version", nullptr, nullptr, nullptr);
    ending = read_bodies_in_pieces(db, shape, markers, tally, *reader.clock);
  }
  if (!ending.started) {
    bodies.state = "could not read the messages table: " + ending.failure;
    return;
  }
  bodies.found = ending.found;
  bodies.whole = ending.failure.empty();
  bodies.state = "read " + std::to_string(tally.rows()) + " rows: " + std::to_string(bodies.count) +
                 " undelivered text bodies, " + std::to_string(tally.skipped()) + " skipped (not text or not UTF-8)";
  bodies.state += ending.found ? "; stopped at a body holding every marker" : ending.failure;
}

// "10 s", "250 ms"; "32 MiB", "64 KiB", "100 bytes".
std::string duration_text(std::chrono::milliseconds time) {
  const auto ms = time.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}
std::string size_text(std::uint64_t bytes) {
  if (bytes != 0 && bytes % (1 << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes != 0 && bytes % (1 << 10) == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

Read read_once(const std::string& path, std::span<const std::string_view> markers, Clock::time_point deadline,
               const ProbeBudget& budget) {
  // Outlives every SQLite object of the read.
  const ProbeHeap heap(budget.heap);
  Read read;
  SpoolBodies& bodies = read.bodies;
  std::optional<SpoolReader> reader = open_spool(path, {deadline, budget.room}, &bodies.state);
  if (reader) {
    read_rows(*reader, markers, bodies);
    read.changes = reader->vfs->changes();
  } else {
    bodies.whole = bodies.state == "no spool file";
  }
  // An open that failed says nothing of why; past the deadline, the budget
  // is why or part of it.
  const bool ran_out_of_time = reader ? reader->clock->ran_out || reader->vfs->out_of_time()
                                      : bodies.state != "no spool file" && Clock::now() >= deadline;
  if (!bodies.whole && ran_out_of_time) {
    bodies.state += "; the time budget of " + duration_text(budget.time) + " ran out";
  }
  if (!bodies.whole && reader && reader->vfs->out_of_room()) {
    bodies.state += "; the private room of " + size_text(budget.room) + " ran out";
  }
  // Only a read that failed for it: SQLite takes a refused cache page or
  // sorter buffer in its stride.
  if (!bodies.whole && heap.ran_out() && bodies.state.find("out of memory") != std::string::npos) {
    bodies.state += "; SQLite's heap of " + size_text(budget.heap) + " ran out";
  }
  if (!ProbeHeap::counted()) bodies.state += "; SQLite's heap was not counted (SQLite started before the suite)";
  if (reader) {
    if (const std::string notes = reader->vfs->notes(); !notes.empty()) {
      // A side file passed over may hold what decides the read: a found body
      // could be one a hot journal would have rolled back.
      bodies.state += "; " + notes;
      bodies.whole = false;
      bodies.found = false;
    }
    // A note, never a verdict: SQLite reads a spool so, and a CLI that
    // forgot to commit learns here why its rows were not read.
    if (const std::string set_aside = reader->vfs->set_aside(); !set_aside.empty()) bodies.state += "; " + set_aside;
  }
  return read;
}

}  // namespace

SpoolBodies read_spool(const std::filesystem::path& spool, std::span<const std::string_view> markers,
                       const ProbeBudget& budget) {
  const std::string& path = spool.native();
  if (!is_valid_utf8(path) || path.find('\0') != std::string::npos) {
    SpoolBodies bodies;
    bodies.state = "could not open: the path is not valid UTF-8 or holds a NUL";
    return bodies;
  }
  const Clock::time_point deadline = Clock::now() + budget.time;
  Read read;
  int reads = 0;
  do {
    read = read_once(path, markers, deadline, budget);
    ++reads;
  } while (!read.changes.empty() && reads < kProbeReads && Clock::now() < deadline);
  if (!read.changes.empty()) {
    read.bodies.found = false;
    read.bodies.whole = false;
    read.bodies.state += "; " + read.changes + ", " + std::to_string(reads) + (reads == 1 ? " read" : " reads") +
                         ": not read whole";
  }
  return read.bodies;
}

std::filesystem::path spool_path(const std::filesystem::path& vok_home, std::string_view owner) {
  return vok_home / "zibery" / std::string(owner) / "spool.db";
}

SpoolBodies spool_bodies(const std::filesystem::path& vok_home, std::string_view owner,
                         std::span<const std::string_view> markers) {
  SpoolBodies bodies = read_spool(spool_path(vok_home, owner), markers, ProbeBudget{});
  if (const SpoolStateReporter report = spool_state_reporter()) report(bodies.state);
  return bodies;
}

std::string quoted_bodies(const SpoolBodies& bodies) {
  std::string text = quoted_list(bodies.kept);
  if (const std::uint64_t not_kept = bodies.count - bodies.kept.size(); not_kept != 0) {
    text += more_not_shown(not_kept, "bodies not kept");
  }
  return text;
}

}  // namespace fdi
