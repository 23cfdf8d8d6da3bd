#pragma once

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

}  // namespace fdi::test_support
