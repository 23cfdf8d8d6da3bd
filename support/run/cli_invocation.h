#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fdi {

// One prepared run of a program.
struct CliInvocation {
  std::filesystem::path program;
  std::vector<std::string> arguments;
  // Set on the child only, on top of the inherited environment; nothing is removed.
  std::map<std::string, std::string> environment;
  std::optional<std::filesystem::path> working_directory;
  std::optional<std::chrono::nanoseconds> time_limit;
  // Whether the run adopts the processes the program orphans, and so ends
  // them with it. Off only where a test runs a program to see what it leaves
  // behind (the suite itself): then they go to init, and show.
  bool adopt_orphans = true;
};

// A run of the CLI under test inside a sandbox home: HOME and USERPROFILE = home,
// VOK_HOME = home/.vok, VOK_TRAMPOLINE_GUARD = "1". Arguments, working directory
// and time limit are left for the case to set.
CliInvocation cli_command(const std::filesystem::path& home);

// The same with another program, for tests of the runner itself.
CliInvocation cli_command(const std::filesystem::path& home, const std::filesystem::path& program);

}  // namespace fdi
