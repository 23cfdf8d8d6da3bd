#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <string_view>

#include "support/os/unique_fd.h"

namespace fdi::test_support {

// Runs work in a forked child and returns the text it gave: for what only a
// process of its own may do, such as change its environment or enter a
// namespace. The child never returns into the test runner; anything it
// throws ends it, and what it said then is empty. With keep_only_its_own, the
// child first closes every descriptor it inherited but its standard streams,
// its own end of the pipe and memory files (the launcher's image, kept for
// the process's life): what it does cannot reach the runner's.
inline std::string said_in_a_child(const std::function<std::string()>& work, bool keep_only_its_own = false) {
  Pipe pipe = make_pipe();
  const pid_t child = ::fork();
  if (child < 0) return "the child could not be started";
  if (child == 0) {
    pipe.read_end.reset();
    if (keep_only_its_own) {
      for (int fd = 3; fd < 1024; ++fd) {
        char target[64] = {};
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        if (fd == pipe.write_end.get() || ::readlink(link.c_str(), target, sizeof target - 1) < 0) continue;
        if (std::string_view(target).starts_with("/memfd:")) continue;
        ::close(fd);
      }
    }
    try {
      const std::string said = work();
      for (std::size_t at = 0; at < said.size();) {
        const ssize_t written = ::write(pipe.write_end.get(), said.data() + at, said.size() - at);
        if (written <= 0) ::_exit(3);
        at += static_cast<std::size_t>(written);
      }
    } catch (...) {
      ::_exit(2);
    }
    ::_exit(0);
  }
  pipe.write_end.reset();
  std::string said;
  char chunk[4096];
  for (ssize_t length; (length = ::read(pipe.read_end.get(), chunk, sizeof chunk)) > 0;) {
    said.append(chunk, static_cast<std::size_t>(length));
  }
  ::waitpid(child, nullptr, 0);
  return said;
}

}  // namespace fdi::test_support
