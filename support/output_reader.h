#pragma once

#include <future>
#include <thread>

#include "support/byte_buffer.h"
#include "support/unique_fd.h"

namespace fdi {

// A thread that reads one pipe to end-of-file. It owns the descriptor and its
// buffer, so it may be detached and left to finish by itself. Destruction joins.
class OutputReader {
 public:
  OutputReader() = default;
  // Throws std::system_error when the thread cannot be started.
  explicit OutputReader(UniqueFd fd);
  OutputReader(OutputReader&&) noexcept = default;
  OutputReader& operator=(OutputReader&&) noexcept;
  OutputReader(const OutputReader&) = delete;
  OutputReader& operator=(const OutputReader&) = delete;
  ~OutputReader();

  // Waits for end-of-file and returns what was read; a read error yields an
  // empty buffer. Rethrows what the reader itself failed with.
  ByteBuffer take();

  void detach() noexcept;

 private:
  std::thread thread_;
  std::future<ByteBuffer> result_;
};

}  // namespace fdi
