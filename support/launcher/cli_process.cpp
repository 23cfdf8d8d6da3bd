// The CLI's own process, from the launcher's fork to the CLI's program, and
// the few helpers every part of the launcher shares.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "support/launcher/launcher_parts.h"

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif

namespace fdi::launcher {

void report(int fd, launch::RecordKind kind, int value) {
  const launch::Record record{kind, value};
  while (::write(fd, &record, sizeof record) < 0 && errno == EINTR) {
  }
}

void note(int fd, std::initializer_list<std::string_view> texts) {
  for (const std::string_view text : texts) {
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) return;
      done += static_cast<std::size_t>(wrote);
    }
  }
}

namespace {

// Every signal's action to its default, the C library's own included: the
// real-time signals it keeps for itself (32 and 33 in glibc) come here
// ignored, as posix_spawn started the launcher, and its signal() refuses
// them, while a CLI built on another C library or runtime may use them. So
// the kernel is asked directly, with its layout of the action as x86-64 has it
// (handler, flags, restorer, mask); where there is no restorer field, the
// zero flags and mask read the same.
void set_every_signal_to_default() {
  struct KernelAction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned long mask;
  };
  static_assert(sizeof(unsigned long) == 8, "the kernel's signal mask is 64 bits");
  const KernelAction default_action{SIG_DFL, 0, nullptr, 0};
  for (int s = 1; s <= 64; ++s) {
    if (s != SIGKILL && s != SIGSTOP) ::syscall(SYS_rt_sigaction, s, &default_action, nullptr, sizeof default_action.mask);
  }
}

// The started record, with a pidfd this process opened for itself: the
// suite then holds the very process, whether its id is one the suite can
// read (a namespace of the run's own has ids of its own) or is later reused.
bool tell_started(int start_fd) {
  const int self = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0));
  if (self < 0) return false;
  launch::Record record{launch::RecordKind::started, static_cast<int>(::getpid())};
  iovec data{&record, sizeof record};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* const rights = CMSG_FIRSTHDR(&message);
  rights->cmsg_level = SOL_SOCKET;
  rights->cmsg_type = SCM_RIGHTS;
  rights->cmsg_len = CMSG_LEN(sizeof(int));
  ::memcpy(CMSG_DATA(rights), &self, sizeof self);
  ssize_t sent;
  while ((sent = ::sendmsg(start_fd, &message, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
  }
  const int error = errno;
  ::close(self);
  errno = error;
  // A suite that is gone reads nothing: the run ends with the launcher.
  return sent >= 0 || errno == EPIPE || errno == ECONNRESET;
}

}  // namespace

// As posix_spawn would start it (a group of its own, no signal blocked or
// ignored), but it first tells the suite of its start, before any of the
// CLI's code runs. It waits for its parent to let go of the start channel (a
// byte on go): a launcher the CLI stops must not be holding it, or the suite
// would wait for its end for ever.
void start_cli(const int go[2], StartTold told, const CliRun& run) {
  ::setpgid(0, 0);
  // Only the parent may hold the write end: should it die before it lets
  // go, the read below ends.
  ::close(go[1]);
  char byte = 0;
  ssize_t got;
  while ((got = ::read(go[0], &byte, 1)) < 0 && errno == EINTR) {
  }
  // No byte: the parent died before it could let go. Nobody is left to run
  // for, and its end tells the suite so.
  if (got != 1) ::_exit(127);
  set_every_signal_to_default();
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (told.start_fd >= 0 && !tell_started(told.start_fd)) {
    report(told.start_fd, launch::RecordKind::not_started, errno);
    ::_exit(126);
  }
  ::execve(run.program, run.argv, run.environment);
  const int error = errno;
  if (told.start_fd >= 0) report(told.start_fd, launch::RecordKind::not_started, error);
  if (told.note_fd >= 0) note(told.note_fd, {"cannot run ", run.program, ": ", ::strerror(error), "\n"});
  // As sh (which runs the reproduce script's fallback) has it: a path that
  // leads to no file 127 (missing, through a file, a loop of links, a name
  // too long), found but not runnable 126.
  ::_exit(error == ENOENT || error == ENOTDIR || error == ELOOP || error == ENAMETOOLONG ? 127 : 126);
}

void let_go_of_streams() {
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int fd = 0; fd < 3; ++fd) {
    if (null >= 0) {
      ::dup2(null, fd);
    } else {
      ::close(fd);
    }
  }
  if (null > 2) ::close(null);
}

pid_t fork_cli(StartTold told, const CliRun& run) {
  int go[2];
  if (::pipe2(go, O_CLOEXEC) != 0) return -1;
  const pid_t cli = ::fork();
  if (cli < 0) {
    const int error = errno;
    ::close(go[0]);
    ::close(go[1]);
    errno = error;
    return -1;
  }
  if (cli == 0) start_cli(go, told, run);
  ::close(go[0]);
  // Both sides set the group, so that it is the CLI's whichever runs first:
  // the end of the run kills it by that group.
  ::setpgid(cli, cli);
  // From here on only the CLI's process holds the start channel, until its
  // program runs; then the channel's end tells the suite that it runs.
  if (told.start_fd >= 0) ::close(told.start_fd);
  while (::write(go[1], "g", 1) < 0 && errno == EINTR) {
  }
  ::close(go[1]);
  return cli;
}

}  // namespace fdi::launcher
