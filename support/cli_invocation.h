#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "support/byte_buffer.h"

namespace fdi {

// One prepared run of a program.
struct CliInvocation {
  std::filesystem::path program;
  std::vector<std::string> arguments;
  // Set on the child only, on top of the inherited environment; nothing is removed.
  std::map<std::string, std::string> environment;
  std::optional<std::filesystem::path> working_directory;
  std::optional<std::chrono::nanoseconds> time_limit;
};

struct CliOutcome {
  std::optional<std::int32_t> exit_code;  // none when a signal ended the child
  ByteBuffer stdout_bytes;
  ByteBuffer stderr_bytes;
};

// A run of the CLI under test inside a sandbox home: HOME and USERPROFILE = home,
// VOK_HOME = home/.vok, VOK_TRAMPOLINE_GUARD = "1". Arguments, working directory
// and time limit are left for the case to set.
CliInvocation cli_command(const std::filesystem::path& home);

// The same with another program, for tests of the runner itself.
CliInvocation cli_command(const std::filesystem::path& home, const std::filesystem::path& program);

// The wait limit in whole milliseconds (fractions dropped); none for no limit,
// which a count at or above 4294967295 ms also means.
std::optional<std::chrono::milliseconds> wait_limit(std::optional<std::chrono::nanoseconds> time_limit);

// Runs the program with its three standard streams on pipes: standard input
// is closed at once (the child reads end-of-file), both output streams are
// read whole on two threads. With a time limit the child is waited for at
// most that long, then killed (with its process group) and reaped; its
// outcome then holds everything it wrote until then. Throws CliError when the
// child cannot be started or waited for; after a failed wait the child is left
// running and the readers finish by themselves.
CliOutcome run_cli(const CliInvocation& invocation);

// run_cli for a case: a start or wait error ends the case with
// "<failure_text>: <diagnostic rendering>".
CliOutcome run_cli_or_fail(const CliInvocation& invocation, std::string_view failure_text,
                           std::source_location where = std::source_location::current());

}  // namespace fdi
