#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "support/run/byte_buffer.h"

namespace fdi {

// How a run ended.
enum class RunEnd {
  ended,                 // the child exited and its output reached end-of-file
  stopped_while_running,  // the limit passed while the child was still running
  stopped_after_exit,     // the child had exited, but something else still held its output
};

struct CliOutcome {
  std::optional<std::int32_t> exit_code;  // none when a signal ended the child
  std::optional<int> terminating_signal;   // the signal that ended it, if one did
  // The first kKeptBytesPerStream bytes of each stream, and the count of those
  // read after them and not kept.
  ByteBuffer stdout_bytes;
  ByteBuffer stderr_bytes;
  std::uint64_t stdout_not_kept = 0;
  std::uint64_t stderr_not_kept = 0;
  RunEnd end = RunEnd::ended;
  // From the child's start, the moment its limit counts from, to the end of
  // the run: for a stopped run, the limit plus how late the stop came.
  std::chrono::nanoseconds duration{};
  // How the run's processes were kept, in words (isolation_text).
  std::string isolation;
};

}  // namespace fdi
