#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <thread>
#include <vector>

#include "support/os/process_table.h"

namespace fdi::test_support {

using fdi::ProcessEntry;
using fdi::process_table;

// How long a process killed a moment ago may take to be gone: a safety bound
// only, far past what a loaded machine takes. A wait on it ends as soon as
// the processes are gone, so only a test that is failing pays for it.
inline constexpr std::chrono::milliseconds kGoneBound = std::chrono::seconds(20);

// Processes of the group that have not exited (zombies do not count). A
// process killed a moment ago may still be on its way out, so this waits up to
// `grace` for the group to empty before answering.
std::vector<pid_t> group_survivors(pid_t group, std::chrono::milliseconds grace = kGoneBound);

// True while the process exists and is not a zombie, after the same grace.
bool still_running(pid_t pid, std::chrono::milliseconds grace = kGoneBound);

// Of the processes, those that exist and are not zombies, after the same grace.
std::vector<pid_t> survivors(const std::vector<pid_t>& pids, std::chrono::milliseconds grace = kGoneBound);

// How many zombies this process's children and their children hold now: the
// launchers, and what each adopted of its run.
std::size_t zombies_below();

// Counts the zombies below this process (zombies_below) every millisecond or so, on a thread
// of its own, from construction until most() is first called.
class ZombieWatch {
 public:
  ZombieWatch();
  ZombieWatch(const ZombieWatch&) = delete;
  ZombieWatch& operator=(const ZombieWatch&) = delete;

  // The most zombies any count found.
  std::size_t most();

 private:
  std::atomic<std::size_t> most_{0};
  std::jthread counter_;
};

}  // namespace fdi::test_support
