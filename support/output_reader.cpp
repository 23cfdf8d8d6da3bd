#include "support/output_reader.h"

#include <unistd.h>

#include <cerrno>

namespace fdi {
namespace {

ssize_t read_some(int fd, char* into, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, into, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

ByteBuffer read_to_end(int fd) {
  // Most runs print little or nothing: a first read into a small stack buffer
  // maps no memory at all. Past that, reads go straight into the buffer.
  char first[4096];
  const ssize_t n = read_some(fd, first, sizeof first);
  ByteBuffer bytes;
  if (n <= 0) return bytes;  // end-of-file, or a read error: nothing kept
  bytes.append(std::string_view(first, static_cast<std::size_t>(n)));
  for (;;) {
    char* into = bytes.spare(sizeof first);
    const ssize_t got = read_some(fd, into, bytes.spare_size());
    if (got == 0) break;
    if (got < 0) return ByteBuffer();  // what was read before a read error is dropped
    bytes.commit(static_cast<std::size_t>(got));
  }
  return bytes;
}

}  // namespace

OutputReader::OutputReader(UniqueFd fd) {
  std::promise<ByteBuffer> promise;
  result_ = promise.get_future();
  thread_ = std::thread([fd = std::move(fd), promise = std::move(promise)]() mutable {
    try {
      promise.set_value(read_to_end(fd.get()));
    } catch (...) {
      promise.set_exception(std::current_exception());
    }
  });
}

OutputReader& OutputReader::operator=(OutputReader&& other) noexcept {
  if (this != &other) {
    if (thread_.joinable()) thread_.join();
    thread_ = std::move(other.thread_);
    result_ = std::move(other.result_);
  }
  return *this;
}

OutputReader::~OutputReader() {
  if (thread_.joinable()) thread_.join();
}

ByteBuffer OutputReader::take() {
  if (thread_.joinable()) thread_.join();
  return result_.get();
}

void OutputReader::detach() noexcept {
  if (thread_.joinable()) thread_.detach();
}

}  // namespace fdi
