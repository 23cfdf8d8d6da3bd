#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "support/spool/confined_vfs.h"
#include "support/spool/sqlite_handles.h"

namespace fdi {

// How long a read waits for a writer that holds the spool: SQLite's busy
// timeout, which the read's deadline may cut short.
inline constexpr std::chrono::milliseconds kSpoolBusyWait{5000};

// The deadline of one read, and whether its connection ran past it.
struct SpoolClock {
  std::chrono::steady_clock::time_point deadline;
  std::chrono::steady_clock::time_point waiting_since;  // for the busy handler
  bool ran_out = false;
};

// A connection that reads a spool through a ConfinedVfs, set for a file it
// does not trust: defensive mode, no trusted schema, no extensions, views,
// triggers or virtual table modules, no attached databases, no checkpoint on
// close. Its progress
// handler interrupts a statement past the deadline; its busy handler waits
// for a writer up to kSpoolBusyWait, not past the deadline.
struct SpoolReader {
  std::unique_ptr<ConfinedVfs> vfs;    // outlives the connection: declared first
  std::unique_ptr<SpoolClock> clock;   // the handlers' argument
  SqliteConnection db;
};

// Opens the spool at path: links are resolved first, so that the files
// beside it are the ones SQLite would use, and only a regular file is opened.
// None: why not, in *problem ("no spool file", "not a regular file: a FIFO",
// "could not open: <why>"). Reads nothing of the database yet.
std::optional<SpoolReader> open_spool(const std::string& path, const ConfinedVfs::Limits& limits,
                                      std::string* problem);

}  // namespace fdi
