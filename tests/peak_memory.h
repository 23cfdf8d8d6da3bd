#pragma once

#include <malloc.h>

#include <cstddef>
#include <fstream>
#include <string>

namespace fdi::test_support {

// The most this process has held resident, in KiB; 0 when the kernel does not
// tell. A forked child starts from what it holds at the fork, so a child that
// reads it before and after some work learns what the work cost at its peak.
inline std::size_t peak_resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6));
  }
  return 0;
}

// Makes the peak what the process holds now (Linux 4.0 on), so that work
// done before, in this process or its parent, does not hide what comes next;
// false when the kernel refuses. The heap's free memory goes back first: kept,
// it would be used again without the peak growing.
inline bool reset_peak_resident() {
  ::malloc_trim(0);
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

}  // namespace fdi::test_support
