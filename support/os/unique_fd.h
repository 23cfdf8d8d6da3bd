#pragma once

#include <string_view>
#include <utility>

namespace fdi {

// Sole owner of one file descriptor; closes it on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  void reset() noexcept;

 private:
  int fd_ = -1;
};

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

// A close-on-exec pipe whose ends are never 0, 1 or 2, so duplicating them onto
// a child's standard streams cannot collide with the streams themselves.
// Throws std::system_error on failure.
Pipe make_pipe();

// The same for a channel between two processes that nothing else can open:
// a connected pair of Unix sockets (SOCK_SEQPACKET: each write one message, the
// end of file when the other end is closed), which no process can open again
// through /proc/<pid>/fd, as it can a pipe.
Pipe make_channel();

// Writes all of bytes, retrying short writes and EINTR; false (errno says
// why) when the descriptor takes no more.
bool write_all(int fd, std::string_view bytes) noexcept;

}  // namespace fdi
