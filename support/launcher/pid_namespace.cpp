// A PID namespace of the run's own, and the first process in it.
//
// Kernel rules this relies on (pid_namespaces(7)):
// - After unshare(CLONE_NEWPID) the caller stays where it is; its next child
//   is the new namespace's first process, its "init", and every process
//   started under it is in the namespace, whatever it does (setsid, double
//   forks, namespaces of its own nested inside).
// - A process in the namespace names only processes of the namespace: the
//   launcher, outside it, has no id there, and a pidfd for it cannot be had
//   from inside. Processes orphaned in the namespace are adopted by its first
//   process.
// - The first process gets, from inside the namespace, only the signals it
//   has a handler for: it has none, so no process of the run can stop or kill
//   it. From outside, SIGKILL reaches it.
// - When the first process ends, for any reason, the kernel kills every
//   other process of the namespace, and the first process is reapable only
//   once they have all gone.
// - The first process has the launcher's death signal set (SIGKILL): the
//   launcher's end, however it comes, is the namespace's.
// - An ordinary user gets the capability for a PID namespace in a user
//   namespace of its own; mapping its own user and group ids to themselves
//   leaves every id on disk as it was.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>

#include "support/launcher/launcher_parts.h"

namespace fdi::launcher {
namespace {

bool write_file(const char* path, std::string_view text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t wrote;
  while ((wrote = ::write(fd, text.data(), text.size())) < 0 && errno == EINTR) {
  }
  const int error = errno;
  ::close(fd);
  errno = error;
  return wrote == static_cast<ssize_t>(text.size());
}

// "<id> <id> 1\n": the id, inside, is the id outside.
bool map_to_itself(const char* path, unsigned id) {
  char line[48];
  char* at = std::to_chars(line, line + 16, id).ptr;
  *at++ = ' ';
  at = std::to_chars(at, at + 16, id).ptr;
  ::memcpy(at, " 1\n", 3);
  return write_file(path, std::string_view(line, static_cast<std::size_t>(at + 3 - line)));
}

void drop_signals(int signals) {
  signalfd_siginfo drained[16];
  while (::read(signals, drained, sizeof drained) > 0) {
  }
}

}  // namespace

int enter_pid_namespace(int& error) {
  if (::unshare(CLONE_NEWPID) == 0) return static_cast<int>(launch::Isolation::pid_namespace);
  error = errno;
  // root without the capability (a container's) is left as it is: in a user
  // namespace of its own, what it runs would gain capabilities there.
  const uid_t user = ::geteuid();
  const gid_t group = ::getegid();
  if (user == 0 || error != EPERM) return 0;
  if (::unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0) {
    error = errno;
    return 0;
  }
  // setgroups is refused in the namespace for ever (the kernel's condition
  // for an unprivileged group map): the supplementary groups stay as they were.
  if (!write_file("/proc/self/setgroups", "deny") || !map_to_itself("/proc/self/uid_map", user) ||
      !map_to_itself("/proc/self/gid_map", group)) {
    // Half made, and no way back: without its ids mapped, the run could make
    // nothing on disk.
    error = errno;
    return -1;
  }
  return static_cast<int>(launch::Isolation::pid_namespace_in_user_namespace);
}

void be_first_process(FirstProcessChannels channels, StartTold told, const CliRun& run,
                      std::initializer_list<int> not_its_own) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  // The launcher's end of life closes without a word only as it dies (this
  // process's copy let go of first): closed so already, it died before the
  // death signal was asked for, which is then never sent. Its word to end
  // (a run whose limit has already passed) still has the CLI started, and
  // killed at once, as the run's limit has it.
  for (const int fd : not_its_own) ::close(fd);
  char word = 0;
  ssize_t said;
  while ((said = ::recv(channels.life, &word, 1, MSG_DONTWAIT | MSG_PEEK)) < 0 && errno == EINTR) {
  }
  if (said == 0) ::_exit(0);
  // Only SIGCHLD is taken, through a descriptor; every other signal has no
  // handler here, which is what keeps the run's processes from this one.
  sigset_t children;
  ::sigemptyset(&children);
  ::sigaddset(&children, SIGCHLD);
  ::sigprocmask(SIG_SETMASK, &children, nullptr);
  const int signals = ::signalfd(-1, &children, SFD_NONBLOCK | SFD_CLOEXEC);
  const pid_t cli = fork_cli(told, run);
  if (cli < 0) {
    if (told.start_fd >= 0) report(told.start_fd, launch::RecordKind::not_started, errno);
    ::_exit(0);
  }
  let_go_of_streams();
  const auto tell = [&](int status) {
    while (::write(channels.exits, &status, sizeof status) < 0 && errno == EINTR) {
    }
  };
  bool cli_exited = false;
  for (;;) {
    pollfd watched[2] = {{channels.life, POLLIN, 0}, {signals, POLLIN, 0}};
    if (::poll(watched, signals >= 0 ? 2 : 1, signals >= 0 ? -1 : 5) < 0 && errno != EINTR) break;
    // Every process that has exited, the orphans of the namespace among them.
    int status = 0;
    pid_t reaped;
    while ((reaped = ::waitpid(-1, &status, WNOHANG)) > 0) {
      if (reaped == cli && !cli_exited) {
        cli_exited = true;
        tell(status);
      }
    }
    if (signals >= 0) drop_signals(signals);
    if (watched[0].revents != 0) break;  // the launcher's word, or its end
  }
  // The end: the CLI first, so that its status is its own, then the
  // namespace, by this process's exit.
  if (!cli_exited) {
    ::kill(-cli, SIGKILL);
    ::kill(cli, SIGKILL);
    int status = 0;
    pid_t reaped;
    while ((reaped = ::waitpid(cli, &status, 0)) < 0 && errno == EINTR) {
    }
    if (reaped == cli) tell(status);
  }
  ::_exit(0);
}

}  // namespace fdi::launcher
