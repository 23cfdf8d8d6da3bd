#pragma once

#include <sys/types.h>

#include <chrono>
#include <vector>

namespace fdi::test_support {

// One process as /proc/<pid>/stat shows it.
struct ProcessEntry {
  pid_t pid = 0;
  char state = '?';  // 'Z' for a zombie
  pid_t parent = 0;
  pid_t group = 0;
};

// Every process this one can see.
std::vector<ProcessEntry> process_table();

// Processes of the group that have not exited (zombies do not count). A
// process killed a moment ago may still be on its way out, so this waits up to
// `grace` for the group to empty before answering.
std::vector<pid_t> group_survivors(pid_t group, std::chrono::milliseconds grace = std::chrono::seconds(2));

// True while the process exists and is not a zombie, after the same grace.
bool still_running(pid_t pid, std::chrono::milliseconds grace = std::chrono::seconds(2));

}  // namespace fdi::test_support
