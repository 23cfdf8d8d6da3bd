#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/run/cli_invocation.h"

namespace fdi {

// A directory or file a case made before its run, as the script makes it
// again: a file's first kReproducedBodyBytes bytes and its whole size.
struct PlantedEntry {
  std::filesystem::path path;
  bool directory = false;
  std::string bytes;
  std::uint64_t size = 0;
};

inline constexpr std::size_t kReproducedBodyBytes = 64 * 1024;

PlantedEntry planted_directory(const std::filesystem::path& path);
PlantedEntry planted_file(const std::filesystem::path& path, std::string_view bytes);

// A POSIX shell script that runs the invocation again as the case made it:
// a fresh home from mktemp -d in place of `home` (in every path and value
// that lies in it), the planted entries made again in order, byte for byte (a
// file over kReproducedBodyBytes cut there, with a comment saying so), then
// the program with the same arguments, environment overrides, working
// directory and empty standard input, its standard output and error into
// "$home.stdout" and "$home.stderr", shown afterwards with every byte but
// printable ASCII escaped. The run goes through the launcher at `launcher`
// (the build's, by default) with the case's time limit, which ends every
// process the run started and says when the limit stopped it; where there is
// none, through timeout -s KILL. The script exits with the program's status
// as a shell gives it (128 and the signal for a signal) and leaves the home
// and the output for a look. Every value is single-quoted ('\'' for a quote);
// one that a report could not carry as it is (not UTF-8, control characters)
// is made by printf from octal escapes. The text is valid UTF-8 with no
// control character but newline and tab.
std::string reproduce_script(const std::filesystem::path& home, const std::vector<PlantedEntry>& planted,
                             const CliInvocation& invocation, const std::filesystem::path& launcher);
std::string reproduce_script(const std::filesystem::path& home, const std::vector<PlantedEntry>& planted,
                             const CliInvocation& invocation);

// The environment overrides, one NAME="value" line each, in the order the
// child gets them, values quoted.
std::string environment_text(const CliInvocation& invocation);

}  // namespace fdi
