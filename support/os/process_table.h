#pragma once

#include <sys/types.h>

#include <vector>

namespace fdi {

// One process as /proc/<pid>/stat shows it.
struct ProcessEntry {
  pid_t pid = 0;
  char state = '?';  // 'Z' for a zombie
  pid_t parent = 0;
  pid_t group = 0;
  // When it started, in clock ticks since boot: with the id, what tells it
  // from a later process that was given the same id.
  unsigned long long start_ticks = 0;
};

// Every process this one can see, in no particular order. A process that ends
// while the table is read may be left out.
std::vector<ProcessEntry> process_table();

// The entry of one process; none when it is gone or cannot be read.
bool read_process_entry(pid_t pid, ProcessEntry& entry);

}  // namespace fdi
