#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "support/os/unique_fd.h"

namespace fdi {

// What is under a name in a directory, opened for reading only when it is a
// regular file: looked at through O_PATH first, so that no link is followed
// and no FIFO is opened (an open of one wakes its writers).
struct RegularFile {
  UniqueFd fd;           // open read-only; invalid unless a regular file was opened
  struct stat status {};  // what was looked at, when anything was
  int error = 0;          // errno when nothing could be looked at (ENOENT: nothing is there)
  bool swapped = false;   // another file took its place between the look and the open
};
RegularFile open_regular_at(int directory, const std::string& name);

// The kind of a file that is not regular, for a reader: "a FIFO", "a link", ...
const char* kind_text(mode_t mode) noexcept;

// An SQLite VFS of its own for each read of a spool, through which SQLite
// reaches the spool's files and nothing else. A spool is the CLI's file: its
// journal may name a super-journal anywhere, which SQLite would test, open and
// delete after rolling the journal back, and its size and its log's are what
// the CLI made them.
//
// What SQLite may open, by name, and nothing more:
// - "spool.db": the spool, by the descriptor handed in (the name SQLite is
//   given for it; the real one may differ);
// - "spool.db-journal" and "spool.db-wal": the files beside the spool with its
//   real name and those suffixes, looked up in the spool's own directory when
//   SQLite first asks, opened read-only only when they are regular files,
//   never through a link, never waiting (a FIFO there is passed over);
// - temporary files (SQLite names none), which live in private memory.
// Any other name SQLite tests, opens or deletes is refused with an I/O error
// and recorded: nothing outside the spool is ever looked at. A super-journal
// (or a child journal it names) is never opened, whatever its name: SQLite
// would read it whole.
//
// Nothing reaches the disk. What SQLite writes (a hot journal rolled back into
// the spool, a journal truncated or deleted after it, the sorter's spill) lands
// in private pages over the real bytes; the write-ahead log's index lives in
// private memory and is built from the log, so the CLI's -shm is never mapped.
// All of that takes at most `room` bytes; a write past it fails as a full
// disk. Every read after `deadline` fails. No memory mapping is offered.
//
// The spool is locked as SQLite's own readers lock it (open-file-description
// locks on its lock bytes, which meet the process-wide locks of SQLite's
// own VFS): a writer at work keeps the reader waiting, and the reader keeps
// a writer from changing the file under it. Only another process's writer:
// a connection of this process to the spool loses its locks when the reader
// closes the file (closing any descriptor of a file drops the process's
// locks on it), so none may use the spool while it is read. With a log, the
// checkpoint lock and the first read mark of the CLI's -shm are held shared
// (hold_log_still), so that no writer checkpoints into the spool or restarts
// the log while it is read; a writer may still append, and what it appends is
// not seen, and other readers may still set the other read marks. Its in-use
// lock is held as well when another process holds it, never alone: a writer
// that comes to a -shm nobody uses must rebuild it.
class ConfinedVfs {
 public:
  struct Limits {
    std::chrono::steady_clock::time_point deadline;
    std::uint64_t room = 0;
  };

  // directory: a descriptor on the directory that holds the spool (O_PATH
  // will do); leaf: the spool's name there; spool: the spool, open for reading.
  // Registers the VFS under a name of its own. Throws std::bad_alloc, or
  // std::runtime_error when SQLite refuses the registration.
  ConfinedVfs(UniqueFd directory, std::string leaf, UniqueFd spool, Limits limits);
  ~ConfinedVfs();
  ConfinedVfs(const ConfinedVfs&) = delete;
  ConfinedVfs& operator=(const ConfinedVfs&) = delete;

  // What to pass to sqlite3_open_v2: the VFS's name, the spool's name.
  const char* name() const noexcept;
  static constexpr const char* kSpoolName = "spool.db";

  // When the spool has a -shm beside it: takes the shared locks that keep a
  // writer from checkpointing or restarting the log, waiting for one that
  // holds them until `until`. False when they could not be had by then.
  bool hold_log_still(std::chrono::steady_clock::time_point until);

  // What SQLite was refused and which side files were passed over, each as a
  // clause ("SQLite was refused a look at \"/x\", which is not one of the
  // spool's files", "\"spool.db-wal\" was passed over: a FIFO"), joined by
  // "; "; empty when nothing. Names are quoted.
  std::string notes() const;
  // Whether a read came after the deadline, a write found no room, a name
  // was refused.
  bool out_of_time() const noexcept;
  bool out_of_room() const noexcept;
  bool refused_a_name() const noexcept;

  // While on, each shared lock taken on the spool takes the state the read is
  // measured against: on from before the statement that takes the read's
  // lock to after it, so that the last lock taken, the one held, is the
  // read's. A writer may change the spool between earlier locks (SQLite then
  // reads it afresh).
  void stamp_locks(bool on) noexcept;

  // Empty when the spool and its log still hold what they held at the stamp,
  // and a hot journal SQLite rolled back what it held when first looked at
  // (as far as sizes, times, the log's header and the spool's name tell), or
  // when no stamp was taken; else what changed.
  std::string changes() const;

  // What a writer left uncommitted that SQLite set aside, each as a clause
  // ("uncommitted writes set aside: a hot journal was rolled back",
  // "uncommitted writes set aside: 2 log frames past the last commit"),
  // joined by "; "; empty when nothing. The log is read again as SQLite
  // recovers it, through the file SQLite holds and up to the size it saw;
  // nothing is said of it after a read that ran out of room or time, nor
  // once the deadline has passed.
  std::string set_aside() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace fdi
