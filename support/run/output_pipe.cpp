#include "support/run/output_pipe.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

namespace fdi {
namespace {

// One pipe's worth (see the pipe size the runner asks for): a full pipe is
// emptied in one read.
constexpr std::size_t kReadSize = std::size_t{1} << 20;

enum class ReadResult { data, would_block, end };

ssize_t read_some(int fd, char* into, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, into, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// Bytes past what is kept go to /dev/null by splice: the kernel drops the
// pipe's pages without copying them to us. Where that is refused, they are
// read and forgotten.
ssize_t discard_some(OutputPipe& pipe, std::size_t size) {
  if (!pipe.sink) pipe.sink = UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (pipe.sink) {
    for (;;) {
      const ssize_t n = ::splice(pipe.fd.get(), nullptr, pipe.sink.get(), nullptr, size, SPLICE_F_NONBLOCK);
      if (n >= 0 || errno == EAGAIN) return n;
      if (errno != EINTR) break;
    }
  }
  char forgotten[65536];
  return read_some(pipe.fd.get(), forgotten, std::min(size, sizeof forgotten));
}

void drop_everything(OutputPipe& pipe) {
  pipe.fd.reset();
  pipe.kept = ByteBuffer();
  pipe.not_kept = 0;
}

ReadResult read_once(OutputPipe& pipe, std::size_t at_most) {
  const std::size_t room = kKeptBytesPerStream - pipe.kept.size();
  ssize_t n;
  if (room == 0) {
    n = discard_some(pipe, std::min(at_most, kReadSize));
    if (n > 0) pipe.not_kept += static_cast<std::uint64_t>(n);
  } else if (pipe.kept.empty()) {
    // Most runs print little or nothing: a first read into the stack maps no
    // memory at all when there is nothing to keep.
    char first[4096];
    n = read_some(pipe.fd.get(), first, std::min({at_most, room, sizeof first}));
    if (n > 0) pipe.kept.append(std::string_view(first, static_cast<std::size_t>(n)));
  } else {
    char* into = pipe.kept.spare(std::min(room, std::size_t{4096}));
    n = read_some(pipe.fd.get(), into, std::min({at_most, room, pipe.kept.spare_size()}));
    if (n > 0) pipe.kept.commit(static_cast<std::size_t>(n));
  }
  if (n > 0) return ReadResult::data;
  if (n == 0) {
    pipe.fd.reset();
    return ReadResult::end;
  }
  if (errno == EAGAIN) return ReadResult::would_block;
  drop_everything(pipe);
  return ReadResult::end;
}

}  // namespace

void read_ready(OutputPipe& pipe) {
  // Until the pipe is empty, within a budget that keeps the caller's deadline
  // checks frequent against a writer that never stops.
  for (int reads = 0; reads < 4 && pipe.fd; ++reads) {
    if (read_once(pipe, kReadSize) != ReadResult::data) return;
  }
}

void read_waiting(OutputPipe& pipe) {
  int waiting = 0;
  if (!pipe.fd || ::ioctl(pipe.fd.get(), FIONREAD, &waiting) != 0) return;
  auto left = static_cast<std::size_t>(waiting);
  while (left > 0 && pipe.fd) {
    const std::uint64_t before = pipe.kept.size() + pipe.not_kept;
    if (read_once(pipe, left) != ReadResult::data) return;
    left -= std::min<std::size_t>(left, pipe.kept.size() + pipe.not_kept - before);
  }
}

}  // namespace fdi
