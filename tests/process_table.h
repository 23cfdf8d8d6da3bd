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

// Processes of the group that have not exited (zombies do not count). A
// process killed a moment ago may still be on its way out, so this waits up to
// `grace` for the group to empty before answering.
std::vector<pid_t> group_survivors(pid_t group, std::chrono::milliseconds grace = std::chrono::seconds(2));

// True while the process exists and is not a zombie, after the same grace.
bool still_running(pid_t pid, std::chrono::milliseconds grace = std::chrono::seconds(2));

// Of the processes, those that exist and are not zombies, after the same grace.
std::vector<pid_t> survivors(const std::vector<pid_t>& pids, std::chrono::milliseconds grace = std::chrono::seconds(2));

// How many children of this process are zombies now.
std::size_t zombie_children();

// Counts this process's zombie children every millisecond or so, on a thread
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

// Stops this process adopting orphans, so that a suite it runs that leaves a
// process behind cannot have it ended here: the leftover goes to init and
// shows. For tests of what the suite ends; kill what they find.
void leave_orphans_to_init();

}  // namespace fdi::test_support
