#pragma once

#include <cstddef>
#include <cstdint>

#include "support/run/byte_buffer.h"
#include "support/os/unique_fd.h"

namespace fdi {

// What a run keeps of each output stream. Past it, bytes are read and counted
// but thrown away: the child never blocks on a full pipe, and a flood costs no
// memory.
inline constexpr std::size_t kKeptBytesPerStream = std::size_t{16} << 20;

// The suite's end of one of the child's output pipes (non-blocking), and what
// has come through it.
struct OutputPipe {
  UniqueFd fd;  // closed at end-of-file and on a read error
  ByteBuffer kept;
  std::uint64_t not_kept = 0;
  UniqueFd sink;  // /dev/null, opened when the first byte is not kept
};

// One read from a pipe that poll reported ready. End-of-file closes the pipe;
// so does a read error, which also drops everything the pipe gave so far.
// Throws std::bad_alloc when the kept bytes cannot grow.
void read_ready(OutputPipe& pipe);

// Reads what the pipe holds at this moment and then stops, however fast its
// writers refill it.
void read_waiting(OutputPipe& pipe);

}  // namespace fdi
