#pragma once

#include <cstddef>

// SQLite's heap, counted for each read of a spool on its own. SQLite builds
// what the spool's schema describes in its heap (a table's CHECK lists, its
// indexes, its triggers' text), and a spool is the CLI's file: its schema may
// be as large as the file. Within a ProbeHeap, every allocation SQLite makes
// on that thread counts, and one past the limit fails (SQLite reports it as
// out of memory), so a read of any spool takes at most that much of SQLite's
// heap. Allocations outside a ProbeHeap (the tests' own connections) are not
// counted. SQLite is set up for this when the program starts, before any
// connection is made.
namespace fdi {

struct HeapAccount;

class ProbeHeap {
 public:
  explicit ProbeHeap(std::size_t limit);
  ~ProbeHeap();
  ProbeHeap(const ProbeHeap&) = delete;
  ProbeHeap& operator=(const ProbeHeap&) = delete;

  // Whether an allocation was refused for the limit.
  bool ran_out() const noexcept;

  // Whether SQLite's allocations are counted at all: false only were SQLite
  // started before this program's own start-up set it up.
  static bool counted() noexcept;

 private:
  HeapAccount* account_;
  HeapAccount* outer_;
};

}  // namespace fdi
