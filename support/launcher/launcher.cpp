// The run's own process between the suite and the CLI (launch_protocol.h).
//
// Why it exists: the suite can die in ways it never hears of (SIGKILL, the
// out-of-memory killer, a CI runner's hard timeout), and nothing the CLI
// started may outlive it, whatever the CLI does to the processes above it.
// Where the system gives one, the run gets a PID namespace of its own
// (pid_namespace.cpp), whose first process is this launcher's child: the CLI
// can name neither, and the end of either ends every process in the
// namespace at once. Elsewhere this process is the child subreaper of its run
// alone (process_tree.cpp): every process the CLI leaves, daemons that left
// its group and session included, is adopted here, not by init, and ends
// with the run, unless the CLI stops or kills this process first.
//
// Single-threaded. main is its steps: parse what to run, take the signals,
// start, watch, end.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <linux/close_range.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <string_view>

#include "support/launcher/launch_protocol.h"
#include "support/launcher/launcher_parts.h"

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif
#ifndef SYS_close_range
#define SYS_close_range 436
#endif
#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace {

using fdi::launch::Isolation;
using fdi::launch::RecordKind;
using namespace fdi::launcher;

// How long the end of a run waits for what it killed to die. SIGKILL takes
// effect at once but for a process stuck in the kernel (an unreachable network
// file system), which must not hold the suite for ever.
constexpr long kDeathWaitMs = 10'000;

// Every descriptor from 3 on closes when the CLI's program runs: the CLI gets
// its three streams and nothing of the run's.
bool close_on_exec_from_3() {
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return true;
  // A kernel without it: each open descriptor, as /proc lists them.
  DIR* const open_fds = ::opendir("/proc/self/fd");
  if (open_fds == nullptr) return false;
  while (const dirent* entry = ::readdir(open_fds)) {
    int fd = -1;
    std::from_chars(entry->d_name, entry->d_name + ::strlen(entry->d_name), fd);
    if (fd >= 3 && fd != ::dirfd(open_fds)) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  ::closedir(open_fds);
  return true;
}

// A wait status as a shell gives it: the exit code, or 128 and the signal.
int shell_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 125;
}

// The CLI's wait status if it has exited, as waitpid would give it; it stays
// a zombie.
bool exit_status(pid_t cli, int& status) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(cli), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != EINTR) return false;
  }
  if (info.si_pid != cli) return false;
  if (info.si_code == CLD_EXITED) {
    status = (info.si_status & 0xff) << 8;
  } else {
    status = (info.si_status & 0x7f) | (info.si_code == CLD_DUMPED ? 0x80 : 0);
  }
  return true;
}

// The whole text as a number, no less than least.
template <typename Number>
bool parse_number(std::string_view text, Number least, Number& number) {
  const auto parsed = std::from_chars(text.data(), text.data() + text.size(), number);
  return parsed.ec == std::errc() && parsed.ptr == text.data() + text.size() && number >= least;
}

// Alone: <time limit in ms>|none <program> <argument count> <argv...>, with
// this process's own environment. The argument list moves one place down,
// over the count, to make room for the null pointer that ends it.
bool run_of_arguments(int argc, char** argv, CliRun& run) {
  constexpr int kFirstArgument = 5;
  int count = 0;
  if (argc < kFirstArgument || !parse_number(std::string_view(argv[4]), 0, count) || count != argc - kFirstArgument) {
    return false;
  }
  run.program = argv[3];
  for (int i = 0; i < count; ++i) argv[kFirstArgument - 1 + i] = argv[kFirstArgument + i];
  argv[kFirstArgument - 1 + count] = nullptr;
  run.argv = argv + kFirstArgument - 1;
  run.environment = environ;
  return true;
}

// From the suite: the run's memory file (launch_protocol.h), mapped whole
// and taken apart in place; it stays mapped for the process's life.
bool run_of_file(int fd, CliRun& run) {
  struct stat status {};
  if (::fstat(fd, &status) != 0 || status.st_size <= 0) return false;
  const auto size = static_cast<std::size_t>(status.st_size);
  void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (mapped == MAP_FAILED) return false;
  char* const text = static_cast<char*>(mapped);
  if (text[size - 1] != '\0') return false;
  // Every string, each ended by a NUL: the two counts, then the program.
  std::size_t strings = 0;
  for (std::size_t i = 0; i < size; ++i) strings += text[i] == '\0';
  if (strings < 3) return false;
  std::size_t arguments = 0;
  std::size_t entries = 0;
  const char* at = text;
  if (!parse_number(std::string_view(at), std::size_t{1}, arguments)) return false;
  at += ::strlen(at) + 1;
  if (!parse_number(std::string_view(at), std::size_t{0}, entries)) return false;
  at += ::strlen(at) + 1;
  // Each count no more than the strings there are, so that the sum below
  // cannot wrap.
  if (arguments > strings || entries > strings || strings != 3 + arguments + entries) return false;
  // One array for both lists, each ended by a null pointer.
  auto** const lists = static_cast<char**>(::calloc(arguments + entries + 2, sizeof(char*)));
  if (lists == nullptr) return false;
  run.program = at;
  at += ::strlen(at) + 1;
  for (std::size_t i = 0; i < arguments; ++i, at += ::strlen(at) + 1) lists[i] = const_cast<char*>(at);
  for (std::size_t i = 0; i < entries; ++i, at += ::strlen(at) + 1) lists[arguments + 1 + i] = const_cast<char*>(at);
  run.argv = lists;
  run.environment = lists + arguments + 1;
  return true;
}

// What the launcher was asked to do.
struct Asked {
  bool alone = false;
  pid_t suite = 0;     // whose signals end the run
  long limit_ms = -1;  // alone only; none below zero
  Isolation keep = Isolation::pid_namespace;  // or subreaper, or none
  CliRun run;
};

// Step 1. Its arguments, and the run on descriptor 6.
//   launcher <suite's pid> contain|adopt|leave   (the run on descriptor 6)
//   launcher alone <time limit in ms>|none <program> <argument count> <argv...>
// Alone, it runs a CLI for a person at a shell, as the suite's run would:
// with the environment it was given itself, until the CLI exits or the
// limit passes, then ends everything the run started and exits with the
// CLI's status as a shell gives it (128 and the signal for a signal).
// Descriptor 3, if open, gets a line when the limit stopped the CLI, or
// when it could not be run.
bool parse(int argc, char** argv, Asked& asked) {
  if (argc < 3) return false;
  asked.alone = std::string_view(argv[1]) == "alone";
  if (asked.alone) {
    // Its signals are the person's: from the shell that started it, or the
    // terminal's (a Control-C comes from the kernel).
    asked.suite = ::getppid();
    if (std::string_view(argv[2]) != "none" && !parse_number(argv[2], 0L, asked.limit_ms)) return false;
    return run_of_arguments(argc, argv, asked.run);
  }
  if (argc != 3 || !parse_number(argv[1], pid_t{1}, asked.suite)) return false;
  const std::string_view keep(argv[2]);
  if (keep == "adopt") {
    asked.keep = Isolation::subreaper;
  } else if (keep == "leave") {
    asked.keep = Isolation::none;
  } else if (keep != "contain") {
    return false;
  }
  return true;
}

// Step 2. The signals that end the run (the suite's interrupt, its death)
// and SIGCHLD are taken in the watch, through the descriptor this gives; the
// CLI starts with none of them blocked. Every other signal is ignored: a CLI
// that signals its parent (a daemon's "ready", a stray kill) must not end the
// process that ends what it leaves. A suite that is gone makes writes fail,
// not kill this. The CLI starts with every action back at its default.
int take_signals(sigset_t& handled) {
  ::sigemptyset(&handled);
  for (const int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) ::sigaddset(&handled, s);
  ::sigprocmask(SIG_BLOCK, &handled, nullptr);
  for (int s = 1; s < NSIG; ++s) {
    if (s != SIGKILL && s != SIGSTOP && !::sigismember(&handled, s)) ::signal(s, SIG_IGN);
  }
  return ::signalfd(-1, &handled, SFD_NONBLOCK | SFD_CLOEXEC);
}

// What step 3 started.
struct Started {
  int isolation = 0;  // as the isolated record gives it
  pid_t cli = -1;     // without a namespace: the CLI's process, a child of this one
  int cli_exit = -1;  // its pidfd; where none can be had, its exit comes with SIGCHLD
  pid_t first = -1;   // in a namespace: its first process, the CLI's parent
  int life = -1;      // the first process's channels (launcher_parts.h)
  int exits = -1;
};

// Step 3. A PID namespace where it may be had and was asked for, else the
// subreaper's role (unless the run leaves its orphans to init); then the
// CLI. False, with error, when the start failed.
bool start(const Asked& asked, int signals, StartTold told, Started& started, int& error) {
  if (!close_on_exec_from_3()) {
    error = errno;
    return false;
  }
  int isolation = 0;
  if (asked.keep == Isolation::pid_namespace) {
    isolation = enter_pid_namespace(error);
    if (isolation < 0) return false;
    // Refused: the subreaper's role, and the suite told why.
    if (isolation == 0) isolation = -error;
  } else {
    isolation = static_cast<int>(asked.keep);
  }
  started.isolation = isolation;
  const bool in_namespace = isolation == static_cast<int>(Isolation::pid_namespace) ||
                            isolation == static_cast<int>(Isolation::pid_namespace_in_user_namespace);
  if (!in_namespace && asked.keep != Isolation::none && ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
    error = errno;
    return false;
  }
  // Not to be looked into by what it runs (which has the same user): its
  // descriptors, through /proc, would let a CLI forge the run's reports.
  // After the namespace's id maps, which a process that is not dumpable may
  // not write; before the first process, which inherits it.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // Told when the suite's thread that started this dies; if it died before
  // the request took, nobody is left to run for.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0);
  if (::getppid() != asked.suite) {
    error = ESRCH;
    return false;
  }
  if (told.start_fd >= 0) report(told.start_fd, RecordKind::isolated, isolation);

  if (!in_namespace) {
    started.cli = fork_cli(told, asked.run);
    if (started.cli < 0) {
      error = errno;
      return false;
    }
    started.cli_exit = static_cast<int>(::syscall(SYS_pidfd_open, started.cli, 0));
    let_go_of_streams();
    return true;
  }
  // Socket pairs, not pipes: a CLI with the capability could open a pipe
  // again through /proc and speak for the first process.
  int life[2];
  int exits[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, life) != 0) {
    error = errno;
    return false;
  }
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, exits) != 0) {
    error = errno;
    return false;
  }
  started.first = ::fork();
  if (started.first < 0) {
    error = errno;
    return false;
  }
  if (started.first == 0) {
    // Alone, descriptor 3 is the notes', which the CLI's process writes to.
    const int control = asked.alone ? life[0] : fdi::launch::kControlFd;
    const int reports = asked.alone ? life[0] : fdi::launch::kReportFd;
    be_first_process(FirstProcessChannels{life[1], exits[1]}, told, asked.run,
                     {life[0], exits[0], signals, control, reports});
  }
  ::close(life[1]);
  ::close(exits[1]);
  ::fcntl(exits[0], F_SETFL, O_NONBLOCK);
  started.life = life[0];
  started.exits = exits[0];
  if (told.start_fd >= 0) ::close(told.start_fd);
  let_go_of_streams();
  return true;
}

// How the watch ended.
struct Watched {
  bool exited = false;
  int cli_status = -1;
  bool limit_passed = false;
  int ended_by = 0;  // the signal that ended the run, if one did
};

// The CLI's end, told to the suite at once: it ends the run when it has read
// what it needs. Alone, the CLI's end is the run's end.
void on_exit(const Asked& asked, Watched& watched, int status) {
  watched.exited = true;
  watched.cli_status = status;
  if (!asked.alone) report(fdi::launch::kReportFd, RecordKind::exited, status);
}

// The status the first process tells, if it has told it: false at the end of
// its channel too (it is gone).
bool read_exit(int exits, int& status, bool& gone) {
  ssize_t got;
  while ((got = ::read(exits, &status, sizeof status)) < 0 && errno == EINTR) {
  }
  gone = got == 0 || (got < 0 && errno != EAGAIN);
  return got == static_cast<ssize_t>(sizeof status);
}

// Step 4. Until the CLI exits (alone), the suite says the run is over (its
// control channel: a byte, or its end, however the suite died), the suite's
// signal comes, or the limit passes; the run's orphans are reaped meanwhile.
Watched watch(const Asked& asked, Started& started, int signals) {
  Watched watched;
  const long deadline = asked.limit_ms < 0 ? -1 : now_ms() + asked.limit_ms;
  const int control = asked.alone ? -1 : fdi::launch::kControlFd;
  // The CLI's end comes on its pidfd, or from the namespace's first process.
  int cli_end = started.first > 0 ? started.exits : started.cli_exit;
  while (!(asked.alone && watched.exited)) {
    pollfd fds[3] = {{signals, POLLIN, 0}, {control, POLLIN, 0}, {cli_end, POLLIN, 0}};
    long wait = -1;
    if (deadline >= 0) {
      wait = deadline - now_ms();
      if (wait <= 0) {
        watched.limit_passed = true;
        break;
      }
    }
    if (::poll(fds, watched.exited || cli_end < 0 ? 2 : 3, static_cast<int>(wait > 60'000 ? 60'000 : wait)) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;  // a byte, or the suite's end closed
    if (fds[0].revents != 0) {
      bool end = false;
      signalfd_siginfo taken[16];
      ssize_t got;
      while ((got = ::read(signals, taken, sizeof taken)) > 0) {
        for (ssize_t i = 0; i < got / static_cast<ssize_t>(sizeof taken[0]); ++i) {
          // Only the suite (its interrupt, or the kernel telling of its
          // death, which it sends as the dying suite) or the kernel ends the
          // run: a CLI that signals its parent is ignored, as the other
          // signals are. The kernel's SIGHUP comes by the rule for orphaned
          // process groups: when the suite dies while a CLI kept outside a
          // namespace holds this process stopped, its group (this process
          // alone) is left without a parent in the session, and a stopped
          // member gets SIGHUP, then SIGCONT.
          if (taken[i].ssi_signo != SIGCHLD &&
              (static_cast<pid_t>(taken[i].ssi_pid) == asked.suite || taken[i].ssi_code == SI_KERNEL)) {
            end = true;
            watched.ended_by = static_cast<int>(taken[i].ssi_signo);
          }
        }
      }
      if (end) break;
      if (started.first < 0) {
        reap_orphans(started.cli);
        int status = 0;
        if (!watched.exited && cli_end < 0 && exit_status(started.cli, status)) on_exit(asked, watched, status);
      }
    }
    if (watched.exited || cli_end < 0 || fds[2].revents == 0) continue;
    int status = 0;
    if (started.first > 0) {
      bool gone = false;
      if (read_exit(cli_end, status, gone)) {
        on_exit(asked, watched, status);
      } else if (gone) {
        // Its first process is gone without a word: only a kill from
        // outside does that, and the namespace went with it.
        break;
      }
    } else if (exit_status(started.cli, status)) {
      on_exit(asked, watched, status);
    } else {
      // Readable, yet no exit to wait for (a tracer holds it): watched
      // again, it would keep the loop spinning; SIGCHLD tells instead.
      cli_end = -1;
    }
  }
  return watched;
}

// Waits for the child's exit by give_up, reaping it; false if it has not.
bool reaped_by(pid_t child, int signals, long give_up) {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG) != 0) {
      if (errno == EINTR) continue;
      return true;  // not a child any more: nothing to wait for
    }
    if (info.si_pid == child) return true;
    const long left = give_up - now_ms();
    if (left <= 0) return false;
    pollfd death{signals, POLLIN, 0};
    ::poll(&death, 1, static_cast<int>(left < 50 ? left : 50));
    signalfd_siginfo drained[16];
    while (::read(signals, drained, sizeof drained) > 0) {
    }
  }
}

// Step 5. One deadline for the whole end. A CLI still running is killed
// first, and its end reported before anything else goes: its status is the
// run's. Then every other process of the run.
void end(const Asked& asked, Started& started, Watched& watched, int signals) {
  const long give_up = now_ms() + kDeathWaitMs;
  if (started.first > 0) {
    // The first process's word to end: it kills the CLI, tells its status,
    // and exits, and the kernel ends the rest of the namespace with it. Its
    // exit comes after its word, which is then waiting to be read.
    while (::write(started.life, "e", 1) < 0 && errno == EINTR) {
    }
    ::close(started.life);
    if (!reaped_by(started.first, signals, give_up)) {
      // A first process that does not end by itself (a CLI stuck in the
      // kernel holds it) is killed; either way the namespace is gone once it
      // can be reaped.
      ::kill(started.first, SIGKILL);
      reaped_by(started.first, signals, give_up);
    }
    int status = 0;
    bool gone = false;
    if (!watched.exited && read_exit(started.exits, status, gone)) on_exit(asked, watched, status);
    return;
  }
  if (!watched.exited) {
    ::kill(-started.cli, SIGKILL);
    ::kill(started.cli, SIGKILL);
    for (;;) {
      int status = 0;
      if (exit_status(started.cli, status)) {
        on_exit(asked, watched, status);
        break;
      }
      const long left = give_up - now_ms();
      if (left <= 0) break;
      pollfd death{started.cli_exit, POLLIN, 0};
      ::poll(&death, 1, static_cast<int>(left < 5 ? left : 5));
    }
  }
  end_tree(started.cli, signals, give_up);
}

}  // namespace

int main(int argc, char** argv) {
  Asked asked;
  if (!parse(argc, argv, asked)) {
    if (argc == 3 && std::string_view(argv[1]) != "alone") {
      // The suite's own launcher, given a run it cannot read.
      report(fdi::launch::kStartFd, RecordKind::not_started, EPROTO);
      return 0;
    }
    return 125;
  }
  if (!asked.alone && !run_of_file(fdi::launch::kRunFd, asked.run)) {
    report(fdi::launch::kStartFd, RecordKind::not_started, EPROTO);
    return 0;
  }
  const StartTold told = asked.alone ? StartTold{-1, 3} : StartTold{fdi::launch::kStartFd, -1};
  sigset_t handled;
  const int signals = take_signals(handled);
  Started started;
  int error = 0;
  if (signals < 0) error = errno;
  if (signals < 0 || !start(asked, signals, told, started, error)) {
    // Told as the CLI's own failed start would be, and the launcher exits.
    if (!asked.alone) {
      report(fdi::launch::kStartFd, RecordKind::not_started, error);
      return 0;
    }
    note(3, {"cannot start the run: ", ::strerror(error), "\n"});
    return 125;
  }
  Watched watched = watch(asked, started, signals);
  const bool was_running = !watched.exited;
  end(asked, started, watched, signals);
  if (!asked.alone) return 0;
  if (was_running && watched.limit_passed) {
    char digits[24];
    const auto written = std::to_chars(digits, digits + sizeof digits, asked.limit_ms);
    note(3, {"the time limit of ", std::string_view(digits, static_cast<std::size_t>(written.ptr - digits)),
             " ms stopped it; the run's processes were ended with it\n"});
  }
  // Interrupted (a Control-C reaches this process, not the CLI, which leads
  // a group of its own): the run's status is the interrupt's, as a shell's.
  if (watched.ended_by != 0) {
    note(3, {::strsignal(watched.ended_by), ": the run was interrupted; its processes were ended\n"});
    return 128 + watched.ended_by;
  }
  return watched.cli_status < 0 ? 125 : shell_status(watched.cli_status);
}
