#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "support/os/unique_fd.h"

namespace fdi::test_support {

// Runs work in a forked child and returns the text it gave: for what only a
// process of its own may do, such as change its environment or enter a
// namespace. The child never returns into the test runner; anything it
// throws ends it, and what it said then is empty.
inline std::string said_in_a_child(const std::function<std::string()>& work) {
  Pipe pipe = make_pipe();
  const pid_t child = ::fork();
  if (child < 0) return "the child could not be started";
  if (child == 0) {
    pipe.read_end.reset();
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
