#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fdi {

// What the probe read of a spool's undelivered messages (delivered = 0), in
// ascending id order. Rows whose body is not text, or not valid UTF-8, are not
// bodies and are skipped.
struct SpoolBodies {
  // The first bodies, whole, while what they cost (kKeptBodyOverhead a body
  // and its text) stays within kKeptBodyBytes: a failure message needs no
  // more, and a runaway spool must not cost its size in memory.
  std::vector<std::string> kept;
  // Every body read, kept or not.
  std::uint64_t count = 0;
  // Reading stopped at a body holding every marker asked for (the last counted).
  bool found = false;
  // What the probe met, one of:
  //   no spool file
  //   not a regular file
  //   could not open: <SQLite's message, or why the suite would not let it open>
  //   could not read the messages table: <SQLite's message>
  //   read N rows: K undelivered text bodies, S skipped (not text or not UTF-8)
  // the last followed by "; stopped at a body holding every marker" or
  // "; then stepping failed: <SQLite's message>" when either ended the read.
  std::string state;
};

inline constexpr std::size_t kKeptBodyBytes = std::size_t{1} << 20;
inline constexpr std::size_t kKeptBodyOverhead = sizeof(std::string);

// Reads the spool vok_home/zibery/<owner>/spool.db up to the first body that
// holds every one of the markers (anywhere, in any order); with no markers,
// to the end. Never fails, never waits on a FIFO, and never changes the spool
// or anything beside it (see open_spool_unchanged): a missing spool is not
// created, and one that is not a regular file, cannot be opened or has no
// messages table reads as empty. An error while stepping ends the read with
// what was read so far. Waits up to 5 s for a writer still at work on a spool
// in rollback mode (one in write-ahead-log mode never makes a reader wait).
// The state goes to the reporter set by report_spool_states_to as well.
SpoolBodies spool_bodies(const std::filesystem::path& vok_home, std::string_view owner,
                         std::span<const std::string_view> markers = {});

// The kept bodies as a quoted list, then, when some were not kept,
// "[… N more bodies not kept]".
std::string quoted_bodies(const SpoolBodies& bodies);

// vok_home/zibery/<owner>/spool.db
std::filesystem::path spool_path(const std::filesystem::path& vok_home, std::string_view owner);

}  // namespace fdi
