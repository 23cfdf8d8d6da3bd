#pragma once

#include <sys/types.h>

#include <vector>

// A process the CLI starts can leave the CLI's process group (setsid) and lose
// its parent; as a child subreaper the suite adopts it instead of init, so it
// is still the suite's to end.
namespace fdi {

// Makes this process the reaper of the orphans among its descendants, and of
// its own children (SIGCHLD back to its default action if it was started
// ignored). Done once, on the first call; every call says whether the kernel
// took the subreaper role.
bool adopt_orphans() noexcept;

// This process's children, from every thread, zombies included.
std::vector<pid_t> child_ids();

// SIGKILL, without waiting, to every live descendant of this process that
// /proc shows, however deep. Processes are signalled through pidfds checked
// to still be descendants, so a recycled id never reaches a stranger.
void kill_descendants() noexcept;

// Kills and reaps every child of this process, each by its own pidfd, then the
// children that leaves orphaned, until none is left; one that refuses the
// signal is left. Only for when no run owns a child: every child is then an
// adopted one, as long as the process starts its children through runs alone.
// Does nothing where the kernel refused adopt_orphans().
void end_adopted_processes() noexcept;

// Waits, reaping none, until every child of this process has exited, killing
// the orphans adopted meanwhile. For an interrupt: the runs still own their
// children and reap them.
void wait_for_children_to_exit() noexcept;

}  // namespace fdi
