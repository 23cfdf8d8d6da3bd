#pragma once

// The processes below one process, found through /proc, stopped whole and
// killed (process_tree.cpp): the launcher's end of a run kept without a PID
// namespace, and the suite's, for a launcher held stopped by what it runs.
// Plain C-level code, for the static launcher too.
#include <sys/types.h>

namespace fdi::launcher {

// A monotonic clock, in ms.
long now_ms();

// How many children one listing reads: as many as a round of the sweep
// holds, so that no child past a fixed count goes unseen.
inline constexpr int kChildrenAtOnce = 1 << 15;

// The children of every thread of the process (a thread's fork makes the
// thread the parent), added to ids from count, up to most; the new count.
// Where the kernel has no children files, the whole table tells.
int children_of(pid_t pid, pid_t* ids, int count, int most);

// One process of a tree, with the parent it was found under; refused when it
// may not be signalled (another user's set-user-id program), and so is left
// as it is.
struct Found {
  pid_t pid;
  pid_t parent;
  bool refused;
  int slot;  // its place in FoundSet::slots
};

// The processes found so far, by id: open addressing over twice the most a
// round holds, so that a probe always ends. Large: static in the launcher,
// on the heap elsewhere, either way zeroed when made; clear() zeroes only
// the slots taken, so that a run's end touches no more than it found.
struct FoundSet {
  static constexpr int kMostInARound = 1 << 15;
  static constexpr int kSlots = 2 * kMostInARound;
  pid_t slots[kSlots];
  Found list[kMostInARound];
  int count = 0;

  void clear();
  // Null if it was there already, or there is no room.
  Found* add(pid_t pid, pid_t parent);
};

// Stops every process below root, going down from its children: each one
// found is stopped before its own children are listed, and a pass that finds
// nobody new, every process seen stopped (or dead), leaves the tree whole
// and still (a stopped process cannot fork, exit of its own accord, or
// reap). Gives up at give_up (a now_ms time) or when found is full.
void stop_tree(pid_t root, FoundSet& found, long give_up);

// SIGKILL to every process found (but those that refused), deepest first,
// each through a pidfd checked to name the child it was found as, or a child
// root has adopted since; the children of this process by their ids, and
// their groups too.
void kill_found(const FoundSet& found, pid_t root);

}  // namespace fdi::launcher
