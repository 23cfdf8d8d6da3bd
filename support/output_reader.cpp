#include "support/output_reader.h"

#include <unistd.h>

#include <cerrno>

namespace fdi {
namespace {

std::string read_to_end(int fd) {
  std::string bytes;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      bytes.append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return bytes;
    } else if (errno != EINTR) {
      return {};  // what was read before a read error is dropped
    }
  }
}

}  // namespace

OutputReader::OutputReader(UniqueFd fd) {
  std::promise<std::string> promise;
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

std::string OutputReader::take() {
  if (thread_.joinable()) thread_.join();
  return result_.get();
}

void OutputReader::detach() noexcept {
  if (thread_.joinable()) thread_.detach();
}

}  // namespace fdi
