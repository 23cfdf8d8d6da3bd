#pragma once

#include <stdexcept>
#include <string>

namespace zib {

inline constexpr int kExitFailure = 1;  // the command could not do its work
inline constexpr int kExitUsage = 2;    // the command line is wrong

// Ends the command: main prints "zib: <message>" on stderr and exits with the code.
struct ZibError : std::runtime_error {
  int exit_code;
  ZibError(int exit_code, const std::string& message) : std::runtime_error(message), exit_code(exit_code) {}
};

[[noreturn]] inline void usage_error(const std::string& message) { throw ZibError(kExitUsage, message); }

// "<what> <path>: <strerror(errno)>", exit code 1.
[[noreturn]] void os_failure(const std::string& what, const std::string& path, int error);

}  // namespace zib
