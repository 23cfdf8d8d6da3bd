/*
 * Turns a path into an SQLite connection that reaches its files through a ConfinedVfs. open_spool
 * resolves the path, pins the directory and the file as descriptors, and hands both to the VFS
 * before SQLite sees anything. distrust then restricts the connection and installs two handlers,
 * which share one SpoolClock with the returned reader. Either handler sets ran_out when it stops
 * at the deadline, which tells a spent budget from other errors.
 */
#include "support/spool/spool_open.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <thread>

#include "support/os/unique_fd.h"
#include "support/text/os_error_text.h"
#include "support/text/quoted.h"
#include "support/text/utf8.h"

namespace fdi {
namespace {

using Clock = std::chrono::steady_clock;

// Returning 1 makes SQLite try the lock again, 0 makes it give up with a busy error.
int wait_for_writer(void* argument, int attempts) {
  auto* clock = static_cast<SpoolClock*>(argument);
  const Clock::time_point now = Clock::now();
  // SQLite counts attempts from 0 for each new wait, so kSpoolBusyWait bounds one wait and the
  // deadline bounds them all.
  if (attempts == 0) clock->waiting_since = now;
  if (now >= clock->deadline) {
    clock->ran_out = true;
    return 0;
  }
  // ran_out stays false here: the writer was too slow, but the read's time is not spent.
  if (now - clock->waiting_since >= kSpoolBusyWait) return 0;
  // Sleeps 1 ms, then 2 ms, up to 10 ms from the tenth attempt on.
  std::this_thread::sleep_for(std::chrono::milliseconds(std::min(attempts + 1, 10)));
  return 1;
}

int past_deadline(void* argument) {
  auto* clock = static_cast<SpoolClock*>(argument);
  if (Clock::now() < clock->deadline) return 0;
  clock->ran_out = true;
  return 1;
}

void distrust(sqlite3* db, SpoolClock* clock) {
  sqlite3_extended_result_codes(db, 1);
  for (const int option : {SQLITE_DBCONFIG_DEFENSIVE, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE}) {
    sqlite3_db_config(db, option, 1, nullptr);
  }
  for (const int option : {SQLITE_DBCONFIG_TRUSTED_SCHEMA, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION,
                           SQLITE_DBCONFIG_ENABLE_TRIGGER, SQLITE_DBCONFIG_ENABLE_VIEW}) {
    sqlite3_db_config(db, option, 0, nullptr);
  }
  sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
  // A virtual table's module would run on arguments the spool chose; none is
  // needed to read an ordinary table.
  sqlite3_drop_modules(db, nullptr);
  sqlite3_busy_handler(db, wait_for_writer, clock);
  // Checked about every 1000 virtual machine instructions, so a statement may run slightly past
  // the deadline.
  sqlite3_progress_handler(db, 1000, past_deadline, clock);
}

}  // namespace

std::optional<SpoolReader> open_spool(const std::string& path, const ConfinedVfs::Limits& limits,
                                      std::string* problem) {
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (resolved == nullptr) {
    *problem = errno == ENOENT || errno == ENOTDIR ? "no spool file" : "could not open: " + os_error_reason(errno);
    return std::nullopt;
  }
  const std::string spool = resolved.get();
  const std::size_t slash = spool.rfind('/');
  // A resolved path is absolute, so a slash is found; for /spool.db it is at 0, where substr would
  // give an empty directory.
  const std::string directory_path = slash == 0 ? "/" : spool.substr(0, slash);
  UniqueFd directory(::open(directory_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!directory) {
    *problem = "could not open: " + os_error_reason(errno);
    return std::nullopt;
  }
  const std::string leaf = spool.substr(slash + 1);
  RegularFile file = open_regular_at(directory.get(), leaf);
  // With neither swapped nor error set, the file was refused for its kind, which status holds.
  if (!file.fd) {
    if (file.swapped) {
      *problem = "could not open: another file took the spool's place as it was opened";
    } else if (file.error != 0) {
      *problem = file.error == ENOENT ? "no spool file" : "could not open: " + os_error_reason(file.error);
    } else {
      *problem = std::string("not a regular file: ") + kind_text(file.status.st_mode);
    }
    return std::nullopt;
  }
  if (file.status.st_size == 0) {
    *problem = "could not open: the file is empty";
    return std::nullopt;
  }
  SpoolReader reader;
  try {
    reader.vfs = std::make_unique<ConfinedVfs>(std::move(directory), leaf, std::move(file.fd), limits);
  } catch (const std::runtime_error& error) {
    *problem = std::string("could not open: ") + error.what();
    return std::nullopt;
  }
  // On the heap because the handlers keep its raw address, which must survive moves of the reader.
  reader.clock = std::make_unique<SpoolClock>(SpoolClock{limits.deadline, Clock::now()});
  if (!reader.vfs->hold_log_still(std::min(limits.deadline, Clock::now() + kSpoolBusyWait))) {
    *problem = "could not open: a writer held its log's checkpoint or first read-mark lock past the wait";
    return std::nullopt;
  }
  sqlite3* raw = nullptr;
  // Without SQLITE_OPEN_CREATE, SQLite does not create a missing database.
  const int opened =
      sqlite3_open_v2(ConfinedVfs::kSpoolName, &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, reader.vfs->name());
  reader.db = SqliteConnection(raw);  // a failed open still hands back a handle to close
  if (opened != SQLITE_OK) {
    *problem = "could not open: " + quoted_text(decode_utf8_lossy(raw != nullptr ? sqlite3_errmsg(raw)
                                                                                   : sqlite3_errstr(opened)));
    return std::nullopt;
  }
  distrust(reader.db.get(), reader.clock.get());
  return reader;
}

}  // namespace fdi
