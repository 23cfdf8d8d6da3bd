#pragma once

#include <chrono>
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
  // Reading stopped at a body holding every marker asked for (the last
  // counted), in a read that saw the spool as one writer left it.
  bool found = false;
  // The read saw every undelivered row up to where it stopped, as one writer
  // left them: no error, no budget run out, no file refused or changed. A
  // missing spool is read whole; one that could not be opened is not.
  bool whole = false;
  // What the probe met, one of:
  //   no spool file
  //   not a regular file: <kind>
  //   could not open: <why>
  //   could not read the messages table: <why>
  //   read N rows: K undelivered text bodies, S skipped (not text or not UTF-8)
  // the last followed by "; stopped at a body holding every marker" or by
  // "; then stepping failed: <why>", "; then reading a body failed: <why>" or
  // "; then reading a body stopped at the deadline" when one of them ended
  // the read. Then, each after "; ": which budget ran out, what SQLite was
  // refused, which side file was passed over, what a writer left uncommitted
  // that was set aside (ConfinedVfs::set_aside), and, when the spool changed
  // under every read, what changed (ConfinedVfs::changes) and
  // ", N reads: not read whole". SQLite's messages and names from the spool
  // are quoted, so the state is valid UTF-8 with every control character
  // shown.
  std::string state;
};

inline constexpr std::size_t kKeptBodyBytes = std::size_t{1} << 20;
inline constexpr std::size_t kKeptBodyOverhead = sizeof(std::string);

// The budgets of one probe, whatever the spool holds: the time for all of it
// (waiting for a writer, reading the log, every read again after a change);
// the private memory SQLite may write to (a hot journal rolled back, the log's
// index, its sorter's spill); the size of a body read in one piece (a larger
// one is read in pieces of kBodyPieceBytes); reads of a spool that changed
// while it was read.
inline constexpr std::chrono::seconds kProbeTime{10};
inline constexpr std::uint64_t kProbeRoom = std::uint64_t{32} << 20;
// What SQLite's own heap may hold for one read (probe_heap.h): the parsed
// schema, the page cache, the sorter's run in memory.
inline constexpr std::uint64_t kProbeHeap = std::uint64_t{40} << 20;
inline constexpr int kWholeBodyBytes = 1 << 20;
inline constexpr std::size_t kBodyPieceBytes = std::size_t{64} << 10;
inline constexpr int kProbeReads = 3;

// Reads the spool vok_home/zibery/<owner>/spool.db up to the first body that
// holds every one of the markers (anywhere, in any order); with no markers,
// to the end. Never fails, never waits on a FIFO, never ends later than
// kProbeTime after it starts, and never changes the spool or anything beside
// it; SQLite reaches the spool's own files and nothing else (confined_vfs.h).
// A missing spool is not created, and one that is not a regular file, cannot
// be opened, or whose messages is not an ordinary table with id, body and
// delivered stored in it, reads as empty. An error while stepping ends the
// read with what was read so far. Waits up to 5 s for a writer still at work
// in another process. A body over kWholeBodyBytes is read in pieces, which
// needs a UTF-8 spool and a rowid; elsewhere it ends the read.
// The state goes to the reporter set by report_spool_states_to as well.
SpoolBodies spool_bodies(const std::filesystem::path& vok_home, std::string_view owner,
                         std::span<const std::string_view> markers = {});

// The kept bodies as a quoted list, then, when some were not kept,
// "[… N more bodies not kept]".
std::string quoted_bodies(const SpoolBodies& bodies);

// The budgets a probe reads within; spool_bodies takes the ones above.
struct ProbeBudget {
  std::chrono::milliseconds time = kProbeTime;
  std::uint64_t room = kProbeRoom;
  std::uint64_t heap = kProbeHeap;
};

// As spool_bodies, over the spool at `spool`, within `budget`; reports nothing.
SpoolBodies read_spool(const std::filesystem::path& spool, std::span<const std::string_view> markers,
                       const ProbeBudget& budget);

// vok_home/zibery/<owner>/spool.db
std::filesystem::path spool_path(const std::filesystem::path& vok_home, std::string_view owner);

}  // namespace fdi
