/*
 * Closes owned descriptors, writes whole buffers and creates connected descriptor pairs. Both pair
 * makers pass each new end through one helper that moves it off the standard stream numbers.
 * Failures there throw, while writing reports by its return value.
 */
#include "support/os/unique_fd.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace fdi {

void UniqueFd::reset() noexcept {
  if (fd_ >= 0) {
    // Linux releases the descriptor even when close reports EINTR; retrying
    // could close a descriptor another thread has just been given.
    ::close(fd_);
    // Makes a second reset, or the destructor after one, do nothing.
    fd_ = -1;
  }
}

bool write_all(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0 && errno == EINTR) continue;
    // Zero counts as failure too, or the loop could spin without progress.
    if (wrote <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return true;
}

namespace {

UniqueFd above_standard_streams(UniqueFd fd) {
  if (fd.get() > 2) return fd;
  // Takes the lowest free number from 3 up: with 3 and 4 in use, 0 becomes 5. The old number
  // closes with the parameter.
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) throw std::system_error(errno, std::generic_category(), "fcntl");
  return UniqueFd(moved);
}

}  // namespace

Pipe make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
  // Both ends get owners before either is moved, so a throw closes both.
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  return Pipe{above_standard_streams(std::move(read_end)), above_standard_streams(std::move(write_end))};
}

Pipe make_channel() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
    throw std::system_error(errno, std::generic_category(), "socketpair");
  }
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  return Pipe{above_standard_streams(std::move(read_end)), above_standard_streams(std::move(write_end))};
}

}  // namespace fdi
