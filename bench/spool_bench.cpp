// spool_bodies over a runaway spool: 400 000 undelivered 1 KiB rows, next to
// a bare sqlite3_step loop over the same query that keeps nothing, round by
// round (interleaved_rounds.h); the memory each holds at its peak; and the
// same spool with the event in its first row, where the probe stops at once;
// and what the probe writes while it reads a spool whose event is only in its
// write-ahead log: nothing, for it reads the log in place.

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <filesystem>
#include <string>
#include <string_view>

#include "bench/interleaved_rounds.h"
#include "support/home/sandbox_home.h"
#include "support/spool/spool_bodies.h"
#include "support/spool/sqlite_handles.h"

namespace {

constexpr const char* kFlooded = "flooded-psyche";
constexpr const char* kEventFirst = "event-first-psyche";
constexpr int kRows = 400000;
constexpr std::string_view kEventMarkers[] = {R"(type="file_drop")", R"(kind="commune")"};

void exec(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    std::fprintf(stderr, "spool_bench: %s\n", error);
    std::exit(1);
  }
}

// The spool a listener that ran away leaves: rows of 1 KiB, none an event;
// with event_first, the first row is the event.
void fill_spool(const std::filesystem::path& path, bool event_first) {
  std::filesystem::create_directories(path.parent_path());
  sqlite3* raw = nullptr;
  sqlite3_open(path.c_str(), &raw);
  const fdi::SqliteConnection db(raw);
  exec(db.get(), "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;"
                 "CREATE TABLE messages (id INTEGER PRIMARY KEY, delivered INTEGER NOT NULL DEFAULT 0, body TEXT);"
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                     std::to_string(kRows) +
                     ") INSERT INTO messages (id, delivered, body) SELECT i, 0, "
                     "printf('<zib_event type=\"pulse\" seq=\"%08d\">', i) || "
                     "substr(hex(randomblob(512)), 1, 983) || '</zib_event>' FROM n;");
  if (event_first) {
    exec(db.get(), "UPDATE messages SET body = '<zib_event type=\"file_drop\" kind=\"commune\">phase 30</zib_event>' "
                   "WHERE id = 1");
  }
}

// Steps over every row and reads each body, as the probe must, and keeps none.
std::uint64_t bare_step_loop(const std::string& path) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db, "SELECT body FROM messages WHERE delivered = 0 ORDER BY id ASC", -1, &statement, nullptr);
  std::uint64_t bytes = 0;
  while (sqlite3_step(statement) == SQLITE_ROW) {
    if (sqlite3_column_text(statement, 0) != nullptr) bytes += static_cast<std::uint64_t>(sqlite3_column_bytes(statement, 0));
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return bytes;
}

// Peak resident memory, in KiB, of a fresh process of this program that reads
// the spool once, by the probe or by the bare loop. The process reports its
// own high-water mark: what wait4 gives also counts the pages of the process
// that started it (an exec keeps the old high-water mark).
long peak_kib_of(const char* reader, const std::filesystem::path& vok) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  const std::string command = "'" + self + "' --read-once " + reader + " '" + vok.native() + "' '" +
                              fdi::spool_path(vok, kFlooded).native() + "'";
  FILE* out = ::popen(command.c_str(), "r");
  if (out == nullptr) return -1;
  long kib = -1;
  if (std::fscanf(out, "%ld", &kib) != 1) kib = -1;
  return ::pclose(out) == 0 ? kib : -1;
}

// The bytes this process has handed to write(2) and its kin so far, as
// /proc/self/io counts them; -1 when it does not tell.
long long bytes_written() {
  std::ifstream io("/proc/self/io");
  for (std::string line; std::getline(io, line);) {
    if (line.starts_with("wchar:")) return std::stoll(line.substr(6));
  }
  return -1;
}

// The flooded spool's rows, then the event committed to a write-ahead log
// that is left beside it, as a writer that never checkpointed leaves it.
void spool_with_event_in_log(const std::filesystem::path& path) {
  fill_spool(path, false);
  sqlite3* raw = nullptr;
  sqlite3_open(path.c_str(), &raw);
  const fdi::SqliteConnection db(raw);
  exec(db.get(), "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
                 "INSERT INTO messages (delivered, body) VALUES (0, '<zib_event type=\"file_drop\" kind=\"commune\">"
                 "phase 30</zib_event>')");
  sqlite3_db_config(db.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
}

long high_water_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

int read_once(std::string_view reader, const std::filesystem::path& vok, const std::string& spool) {
  const bool read = reader == "probe" ? fdi::spool_bodies(vok, kFlooded, kEventMarkers).count == kRows
                                      : bare_step_loop(spool) > 0;
  std::printf("%ld\n", high_water_kib());
  return read ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  namespace bench = fdi::bench;
  if (argc == 5 && std::string_view(argv[1]) == "--read-once") return read_once(argv[2], argv[3], argv[4]);
  const fdi::SandboxHome home = fdi::make_unique_directory(std::filesystem::temp_directory_path());
  const auto vok = home.path() / ".vok";
  const std::string flooded = fdi::spool_path(vok, kFlooded);
  const std::string event_first = fdi::spool_path(vok, kEventFirst);
  fill_spool(flooded, false);
  fill_spool(event_first, true);

  fdi::SpoolBodies probed;
  std::uint64_t stepped = 0;
  const bench::RoundTimes times = bench::interleave(
      9, [&] { probed = fdi::spool_bodies(vok, kFlooded, kEventMarkers); }, [&] { stepped = bare_step_loop(flooded); });
  const double ratio = bench::median_ratio(times);
  const bool whole = probed.count == kRows && !probed.found && stepped > 0;
  bench::report(whole ? "spool_bodies(400 000 rows of 1 KiB, no event) / bare step loop"
                      : "spool_bodies (SHORT READ: figure void)",
                bench::fixed(ratio, "x"), "<= 1.3x", whole && ratio <= 1.3);

  const long probe_kib = peak_kib_of("probe", vok);
  const long loop_kib = peak_kib_of("loop", vok);
  const double above_mib = static_cast<double>(probe_kib - loop_kib) / 1024;
  const bool measured = probe_kib > 0 && loop_kib > 0;
  bench::report(measured ? "  its peak memory above the bare loop's (1 MiB of bodies kept)"
                         : "  its peak memory (A READER FAILED: figure void)",
                bench::fixed(above_mib, " MiB"), "<= 2 MiB", measured && above_mib <= 2);

  fdi::SpoolBodies stopped;
  const bench::RoundTimes first = bench::interleave(
      9, [&] { stopped = fdi::spool_bodies(vok, kEventFirst, kEventMarkers); },
      [&] { stepped = bare_step_loop(event_first); });
  const double first_ratio = bench::median_ratio(first);
  const bool at_once = stopped.found && stopped.count == 1;
  bench::report(at_once ? "spool_bodies(event in the first row) / bare step loop over all"
                        : "spool_bodies (DID NOT STOP AT THE EVENT: figure void)",
                bench::fixed(first_ratio, "x", 4), "<= 0.05x", at_once && first_ratio <= 0.05);

  constexpr const char* kInLog = "in-log-psyche";
  spool_with_event_in_log(fdi::spool_path(vok, kInLog));
  const long long before = bytes_written();
  const fdi::SpoolBodies logged = fdi::spool_bodies(vok, kInLog, kEventMarkers);
  const long long written = bytes_written() - before;
  const bool found = logged.found && logged.count == kRows + 1 && before >= 0;
  bench::report(found ? "spool_bodies(event only in the log of 400 000 rows): bytes written"
                      : "spool_bodies (EVENT IN THE LOG NOT FOUND: figure void)",
                std::to_string(written) + " bytes", "0 bytes", found && written == 0);
}
