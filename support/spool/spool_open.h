#pragma once

#include <optional>
#include <string>

#include "support/home/sandbox_home.h"
#include "support/spool/sqlite_handles.h"

namespace fdi {

// A connection that reads a spool as the CLI left it, and, when it reads a
// private copy instead, the directory that holds the copy.
struct SpoolReader {
  std::optional<SandboxHome> copy;  // outlives the connection: declared first
  SqliteConnection db;
};

// Opens the spool at path so that nothing the CLI left changes, nor anything
// beside it, and no open can wait on a FIFO:
// - a spool with nothing beside it is opened read-only in place (as an
//   immutable file in write-ahead-log mode, where a read-only connection
//   would make an empty -wal and -shm);
// - with a -wal, or with anything beside it that is not a regular file, or
//   when `copy` is asked for (a hot journal refused read-only), a private copy
//   of the spool and its regular side files is read, in which SQLite may
//   recover the log or roll the journal back.
// Links are resolved first, so that the side files looked at are the ones
// SQLite would use. None: why not, in *problem ("no spool file", "not a
// regular file", "could not open: <SQLite's message>").
std::optional<SpoolReader> open_spool_unchanged(const std::string& path, bool copy, std::string* problem);

}  // namespace fdi
