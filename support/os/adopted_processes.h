#pragma once

#include <sys/types.h>

#include <cstddef>
#include <vector>

#include "support/os/unique_fd.h"

// A process the CLI starts can leave the CLI's process group (setsid) and lose
// its parent; as a child subreaper the suite adopts it instead of init, so it
// is still the suite's to end and to reap. When each of these is used, and the
// rules that make them safe, are in support/lifetime/under_way.h.
namespace fdi {

// Makes this process the reaper of the orphans among its descendants, and of
// its own children (SIGCHLD back to its default action if it was started
// ignored). Done once, on the first call; every call says whether the kernel
// took the subreaper role.
bool adopt_orphans() noexcept;

// This process's children, from every thread, zombies included. The kernel's
// lists may skip a child while they change (see under_way.h).
std::vector<pid_t> child_ids();

// Whether a child of this process has exited and waits to be reaped; none is
// reaped. One system call: what lets a sweep cost nothing when there is
// nothing to reap.
bool has_exited_child() noexcept;

// A pidfd for the process only while it is a child of this process (a zombie
// too), and none for any other. An id read from /proc may pass to a stranger
// once the child it named is reaped: asked again through the pidfd, the
// answer is about the process the pidfd holds.
UniqueFd open_child(pid_t pid) noexcept;

// SIGKILL, without waiting, to every live descendant of this process that
// /proc shows, however deep. Processes are signalled through pidfds checked
// to still be descendants, so a recycled id never reaches a stranger. The
// spared children (sorted) and what is below them are left alone. Returns how
// many were sent the signal.
std::size_t kill_descendants(const std::vector<pid_t>& spared = {}) noexcept;

// What a sweep does to each child of this process it finds, the spared ones
// aside. The three sweeps the suite makes:
//   a run's loop, while runs are in flight:   reap (only what has exited)
//   the end of the last run in flight:        kill, wait, reap
//   an interrupt, whose runs still own theirs: kill, wait
struct ChildSweep {
  // SIGKILL to each child and to every live descendant first. The orphans a
  // kill makes are adopted only as their parents die, so the sweep goes on
  // pass after pass until a pass finds no child it has not met and nothing it
  // signalled is still alive.
  bool kill = false;
  // Waits for each child it killed to exit, all within one deadline. A child
  // that refuses the signal (another user's set-user-id program) is not
  // waited for.
  bool wait = false;
  // Reaps each child that has exited by then, a refusing one included.
  bool reap = false;
  // Children a run owns and reaps itself: never signalled, waited for or
  // reaped here. Sorted.
  std::vector<pid_t> spared;
};

// One sweep of this process's children; returns how many it reaped. Without a
// kill it is a single pass that waits for nothing.
std::size_t sweep_children(const ChildSweep& sweep) noexcept;

}  // namespace fdi
