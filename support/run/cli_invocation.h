#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fdi {

// How a run keeps what the program starts (docs/processes.md).
enum class RunKeeping {
  // A PID namespace of the run's own where the system gives one; else as
  // subreaper.
  pid_namespace_where_allowed,
  // The run's launcher is the child subreaper: it adopts what the program
  // orphans and ends it with the run. For tests of that path where
  // namespaces are given.
  subreaper,
  // Neither: orphans go to init, and show. Only where a test runs a program
  // to see what it leaves behind (the suite itself).
  none,
};

// One prepared run of a program.
struct CliInvocation {
  std::filesystem::path program;
  std::vector<std::string> arguments;
  // Set on the child only, on top of the inherited environment; nothing is removed.
  std::map<std::string, std::string> environment;
  std::optional<std::filesystem::path> working_directory;
  std::optional<std::chrono::nanoseconds> time_limit;
  // How the run keeps the processes the program starts, to end them with it.
  RunKeeping keeping = RunKeeping::pid_namespace_where_allowed;
};

// A run of the CLI under test inside a sandbox home: HOME and USERPROFILE = home,
// VOK_HOME = home/.vok, VOK_TRAMPOLINE_GUARD = "1". Arguments, working directory
// and time limit are left for the case to set.
CliInvocation cli_command(const std::filesystem::path& home);

// The same with another program, for tests of the runner itself.
CliInvocation cli_command(const std::filesystem::path& home, const std::filesystem::path& program);

}  // namespace fdi
