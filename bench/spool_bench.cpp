// spool_bodies over 100 000 undelivered rows, next to a bare sqlite3_step loop
// over the same query.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/sandbox_home.h"
#include "support/spool_bodies.h"
#include "support/sqlite_handles.h"

namespace {

constexpr const char* kOwner = "bench-psyche";

struct Spool {
  fdi::SandboxHome home = fdi::make_unique_directory(std::filesystem::temp_directory_path());
  std::filesystem::path vok = home.path() / ".vok";

  Spool() {
    const auto path = fdi::spool_path(vok, kOwner);
    std::filesystem::create_directories(path.parent_path());
    sqlite3* raw = nullptr;
    sqlite3_open(path.c_str(), &raw);
    const fdi::SqliteConnection db(raw);
    sqlite3_exec(db.get(),
                 "CREATE TABLE messages (id INTEGER PRIMARY KEY, delivered INTEGER NOT NULL DEFAULT 0, body TEXT);"
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
                 "INSERT INTO messages (delivered, body) SELECT 0, "
                 "'<zib_event type=\"file_drop\" kind=\"commune\" agent=\"scan1-4242-1700000000123456789\">' || i || "
                 "' phase 30 scan-emit test body</zib_event>' FROM n;",
                 nullptr, nullptr, nullptr);
  }
};

const Spool& spool() {
  static const Spool instance;
  return instance;
}

void BM_SpoolBodies100k(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(fdi::spool_bodies(spool().vok, kOwner));
}
BENCHMARK(BM_SpoolBodies100k)->Unit(benchmark::kMillisecond);

// A bare sqlite3_step loop over the probe's query; with keep_copies it also
// keeps a copy of each body, as any probe that returns them must.
template <bool keep_copies>
void bare_step_loop(benchmark::State& state) {
  const std::string path = fdi::spool_path(spool().vok, kOwner);
  for (auto _ : state) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, "SELECT body FROM messages WHERE delivered = 0 ORDER BY id ASC", -1, &statement, nullptr);
    std::vector<std::string> bodies;
    while (sqlite3_step(statement) == SQLITE_ROW) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
      const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement, 0));
      if constexpr (keep_copies) {
        bodies.emplace_back(text, size);
      } else {
        benchmark::DoNotOptimize(text);
        benchmark::DoNotOptimize(size);
      }
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    benchmark::DoNotOptimize(bodies);
  }
}

void BM_BareStepLoop100k(benchmark::State& state) { bare_step_loop<false>(state); }
BENCHMARK(BM_BareStepLoop100k)->Unit(benchmark::kMillisecond);

void BM_BareStepLoopCopying100k(benchmark::State& state) { bare_step_loop<true>(state); }
BENCHMARK(BM_BareStepLoopCopying100k)->Unit(benchmark::kMillisecond);

}  // namespace
