// The run's own process between the suite and the CLI (launch_protocol.h).
//
// Why it exists: the suite can die in ways it never hears of (SIGKILL, the
// out-of-memory killer, a CI runner's hard timeout), and nothing the CLI
// started may outlive it. This process asks the kernel to be told when the
// suite's thread dies, and is the child subreaper of its run alone: every
// process the CLI leaves, daemons that left its group and session included,
// is adopted here, not by init or by the suite, and ends with the run. So
// each run's orphans are its own, and end with it, not with the last run in
// flight.
//
// Single-threaded.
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
#include <sys/stat.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <initializer_list>
#include <string_view>

#include "support/launcher/launch_protocol.h"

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

using fdi::launch::Record;
using fdi::launch::RecordKind;

// How long the end of a run waits for what it killed to die. SIGKILL takes
// effect at once but for a process stuck in the kernel (an unreachable network
// file system), which must not hold the suite for ever.
constexpr long kDeathWaitMs = 10'000;

// How many children one pass of the end's sweep looks at; a pass that meets
// more comes round again.
constexpr int kChildrenAPass = 4096;

void report(int fd, RecordKind kind, int value) {
  const Record record{kind, value};
  // A suite that has died cannot read it; the run ends all the same.
  while (::write(fd, &record, sizeof record) < 0 && errno == EINTR) {
  }
}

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

// Writes the texts to fd, whole or as far as it takes them.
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

// Where the CLI's start is told: the suite's start pipe, or, alone, the
// notes for the person who runs it.
struct StartTold {
  int start_fd = -1;
  int note_fd = -1;
};

// Every signal's action to its default, the C library's own included: the
// real-time signals it keeps for itself (32 and 33 in glibc) come here
// ignored, as posix_spawn started this process, and its signal() refuses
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

// The CLI's process, between fork and exec: as posix_spawn would start it
// (a group of its own, no signal blocked or ignored), but it first tells the
// suite its id, before any of the CLI's code runs. It waits for the launcher
// to let go of the start pipe (a byte on go): a launcher the CLI stops must
// not be holding it, or the suite would wait for its end for ever. Never
// returns.
[[noreturn]] void start_cli(const int go[2], StartTold told, const char* program, char* const* argv,
                            char* const* environment) {
  ::setpgid(0, 0);
  // Only the launcher may hold the write end: should it die before it lets
  // go, the read below ends.
  ::close(go[1]);
  char byte = 0;
  ssize_t got;
  while ((got = ::read(go[0], &byte, 1)) < 0 && errno == EINTR) {
  }
  // No byte: the launcher died before it could let go. Nobody is left to run
  // for, and its end tells the suite so.
  if (got != 1) ::_exit(127);
  set_every_signal_to_default();
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (told.start_fd >= 0) report(told.start_fd, RecordKind::started, static_cast<int>(::getpid()));
  ::execve(program, argv, environment);
  const int error = errno;
  if (told.start_fd >= 0) report(told.start_fd, RecordKind::not_started, error);
  if (told.note_fd >= 0) note(told.note_fd, {"cannot run ", program, ": ", ::strerror(error), "\n"});
  // As sh (which runs the reproduce script's fallback) has it: a path that
  // leads to no file 127 (missing, through a file, a loop of links, a name
  // too long), found but not runnable 126.
  ::_exit(error == ENOENT || error == ENOTDIR || error == ELOOP || error == ENAMETOOLONG ? 127 : 126);
}

// A wait status as a shell gives it: the exit code, or 128 and the signal.
int shell_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 125;
}

long now_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000 + now.tv_nsec / 1'000'000;
}

// The parent named in /proc/<pid>/stat, or 0. The command name, in
// parentheses, may hold anything, spaces and parentheses too: the fields
// after it start after its last ')'.
pid_t parent_of(const char* pid) {
  char path[64] = "/proc/";
  const std::size_t length = ::strnlen(pid, 20);
  ::memcpy(path + 6, pid, length);
  ::memcpy(path + 6 + length, "/stat", 6);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[1024];
  ssize_t got;
  while ((got = ::read(fd, text, sizeof text - 1)) < 0 && errno == EINTR) {
  }
  ::close(fd);
  if (got <= 0) return 0;
  text[got] = '\0';
  const char* const close = ::strrchr(text, ')');
  // ") S 1234 ..."
  if (close == nullptr || close + 4 >= text + got) return 0;
  pid_t parent = 0;
  const char* const start = close + 4;
  std::from_chars(start, text + got, parent);
  return parent;
}

// This process's children, zombies included, read into ids; how many. The
// list may skip a child while it changes: the sweep comes round again until
// the kernel says there is none.
int children(pid_t* ids, int most) {
  char path[64] = "/proc/self/task/";
  const pid_t self = ::getpid();
  const auto written = std::to_chars(path + 16, path + sizeof path - 10, self);
  ::memcpy(written.ptr, "/children", 10);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  int count = 0;
  if (fd < 0) {
    // A kernel without the children files: the whole table tells.
    DIR* const proc = ::opendir("/proc");
    if (proc == nullptr) return 0;
    while (const dirent* entry = ::readdir(proc)) {
      if (entry->d_name[0] < '1' || entry->d_name[0] > '9' || count >= most) continue;
      if (parent_of(entry->d_name) == self) std::from_chars(entry->d_name, entry->d_name + ::strlen(entry->d_name), ids[count++]);
    }
    ::closedir(proc);
    return count;
  }
  char text[8192];
  char digits[16];
  int length = 0;
  for (;;) {
    const ssize_t got = ::read(fd, text, sizeof text);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (ssize_t i = 0; i < got; ++i) {
      if (text[i] >= '0' && text[i] <= '9' && length < static_cast<int>(sizeof digits)) {
        digits[length++] = text[i];
        continue;
      }
      if (length > 0 && count < most) std::from_chars(digits, digits + length, ids[count++]);
      length = 0;
    }
  }
  if (length > 0 && count < most) std::from_chars(digits, digits + length, ids[count++]);
  ::close(fd);
  return count;
}

// Reaps every child that has exited, except the CLI: its zombie keeps its id,
// which names its group, until the run ends.
void reap_orphans(pid_t cli) {
  static pid_t ids[kChildrenAPass];
  // One system call when none has exited: the usual case.
  siginfo_t info{};
  if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) return;
  const int count = children(ids, kChildrenAPass);
  for (int i = 0; i < count; ++i) {
    if (ids[i] == cli) continue;
    siginfo_t reaped{};
    while (::waitid(P_PID, static_cast<id_t>(ids[i]), &reaped, WEXITED | WNOHANG) != 0 && errno == EINTR) {
    }
  }
}

// Kills every process below this one and reaps them all, by give_up (a
// monotonic time in ms). A child's id, and the group it names, stay its own
// while it is unreaped, so the signals reach no stranger. A killed process's
// own children are adopted here as it dies, and met by the next pass; the
// sweep ends when the kernel says no child is left, when only children that
// refuse the kill (another user's set-user-id program) are left, or when the
// wait runs out.
void end_everything(pid_t cli, int signals, long give_up) {
  static pid_t ids[kChildrenAPass];
  if (cli > 0) ::kill(-cli, SIGKILL);
  for (;;) {
    const int count = children(ids, kChildrenAPass);
    bool signalled = false;
    for (int i = 0; i < count; ++i) {
      // Its group too: a daemon that left the CLI's group leads one of its own.
      ::kill(-ids[i], SIGKILL);
      if (::kill(ids[i], SIGKILL) == 0) signalled = true;
    }
    for (;;) {
      siginfo_t info{};
      if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG) != 0) {
        if (errno == EINTR) continue;
        return;  // ECHILD: nothing left
      }
      if (info.si_pid == 0) break;  // some still dying
      signalled = true;             // an exit is progress too
    }
    const long left = give_up - now_ms();
    if (left <= 0 || (count > 0 && !signalled)) return;
    // Woken by the next child's death, or soon, for the orphans a death
    // brings without a signal of their own.
    pollfd watched{signals, POLLIN, 0};
    ::poll(&watched, 1, static_cast<int>(left < 5 ? left : 5));
    signalfd_siginfo drained[16];
    while (::read(signals, drained, sizeof drained) > 0) {
    }
  }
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

// What the CLI is run as: its program, argument list and environment, each
// list ended by a null pointer.
struct CliRun {
  const char* program = nullptr;
  char** argv = nullptr;
  char** environment = nullptr;
};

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

}  // namespace

int main(int argc, char** argv) {
  // launcher <suite's pid> adopt|leave   (the run on descriptor 6)
  // launcher alone <time limit in ms>|none <program> <argument count> <argv...>
  //
  // Alone, it runs a CLI for a person at a shell, as the suite's run would:
  // with the environment it was given itself, until the CLI exits or the
  // limit passes, then ends everything the run started and exits with the
  // CLI's status as a shell gives it (128 and the signal for a signal).
  // Descriptor 3, if open, gets a line when the limit stopped the CLI, or
  // when it could not be run.
  if (argc < 3) return 125;
  const bool alone = std::string_view(argv[1]) == "alone";
  pid_t suite = 0;
  long limit_ms = -1;
  std::string_view adopt("adopt");
  CliRun run;
  if (alone) {
    // Its signals are the person's: from the shell that started it, or the
    // terminal's (a Control-C comes from the kernel).
    suite = ::getppid();
    if (std::string_view(argv[2]) != "none" && !parse_number(argv[2], 0L, limit_ms)) return 125;
    if (!run_of_arguments(argc, argv, run)) return 125;
  } else {
    if (argc != 3 || !parse_number(argv[1], pid_t{1}, suite)) return 125;
    adopt = argv[2];
    if (adopt != "adopt" && adopt != "leave") return 125;
    if (!run_of_file(fdi::launch::kRunFd, run)) {
      report(fdi::launch::kStartFd, RecordKind::not_started, EPROTO);
      return 0;
    }
  }
  const char* const program = run.program;
  char** const cli_environment = run.environment;
  char** const cli_argv = run.argv;
  const StartTold told = alone ? StartTold{-1, 3} : StartTold{fdi::launch::kStartFd, -1};

  // Taken in the loop below, through a descriptor; the CLI starts with none of
  // these blocked. A suite that is gone makes writes fail, not kill this.
  sigset_t handled;
  ::sigemptyset(&handled);
  for (const int s : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) ::sigaddset(&handled, s);
  ::sigprocmask(SIG_BLOCK, &handled, nullptr);
  // Every other signal is ignored: a CLI that signals its parent (a daemon's
  // "ready", a stray kill) must not end the process that ends what it leaves.
  // The CLI starts with every action back at its default.
  for (int s = 1; s < NSIG; ++s) {
    if (s != SIGKILL && s != SIGSTOP && !::sigismember(&handled, s)) ::signal(s, SIG_IGN);
  }
  // A start that failed here is told as the CLI's own would be, and the
  // launcher exits.
  const auto start_failed = [alone](int error) {
    if (!alone) {
      report(fdi::launch::kStartFd, RecordKind::not_started, error);
      return 0;
    }
    note(3, {"cannot start the run: ", ::strerror(error), "\n"});
    return 125;
  };
  const int signals = ::signalfd(-1, &handled, SFD_NONBLOCK | SFD_CLOEXEC);
  if (signals < 0 || !close_on_exec_from_3() ||
      (adopt == "adopt" && ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0)) {
    return start_failed(errno);
  }
  // Not to be looked into by what it runs (which has the same user): its
  // descriptors, through /proc, would let a CLI forge the run's reports.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // Told when the suite's thread that started this dies; if it died before
  // the request took, nobody is left to run for.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0);
  if (::getppid() != suite) return alone ? 125 : 0;
  const long deadline = limit_ms < 0 ? -1 : now_ms() + limit_ms;

  int go[2];
  pid_t cli = -1;
  if (::pipe2(go, O_CLOEXEC) != 0 || (cli = ::fork()) < 0) return start_failed(errno);
  if (cli == 0) start_cli(go, told, program, cli_argv, cli_environment);
  ::close(go[0]);
  // Both sides set the group, so that it is the CLI's whichever runs first:
  // the end of the run kills it by that group.
  ::setpgid(cli, cli);
  // From here on only the CLI's process holds the start pipe, until its
  // program runs; then the pipe's end tells the suite that it runs.
  if (!alone) ::close(fdi::launch::kStartFd);
  while (::write(go[1], "g", 1) < 0 && errno == EINTR) {
  }
  ::close(go[1]);
  // Where no descriptor can be had for it, its exit comes with SIGCHLD.
  const int cli_exit = static_cast<int>(::syscall(SYS_pidfd_open, cli, 0));
  // The CLI's streams are the CLI's alone from here on: the suite reads its
  // output to the end, which comes only once every holder has let go.
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int fd = 0; fd < 3; ++fd) {
    if (null >= 0) {
      ::dup2(null, fd);
    } else {
      ::close(fd);
    }
  }

  bool exited = false;
  int cli_status = -1;
  // The suite hears of the CLI's end at once, and ends the run when it has
  // read what it needs; alone, the CLI's end is the run's end.
  const auto on_exit = [&](int status) {
    exited = true;
    cli_status = status;
    if (!alone) report(fdi::launch::kReportFd, RecordKind::exited, status);
  };
  bool watch_cli = cli_exit >= 0;
  bool limit_passed = false;
  int ended_by = 0;  // the signal that ended the run, if one did
  const int control = alone ? -1 : fdi::launch::kControlFd;
  while (!(alone && exited)) {
    pollfd watched[3] = {{signals, POLLIN, 0}, {control, POLLIN, 0}, {cli_exit, POLLIN, 0}};
    long wait = -1;
    if (deadline >= 0) {
      wait = deadline - now_ms();
      if (wait <= 0) {
        limit_passed = true;
        break;
      }
    }
    if (::poll(watched, exited || !watch_cli ? 2 : 3, static_cast<int>(wait > 60'000 ? 60'000 : wait)) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (watched[1].revents != 0) break;  // a byte, or the suite's end closed
    bool end = false;
    if (watched[0].revents != 0) {
      signalfd_siginfo taken[16];
      ssize_t got;
      while ((got = ::read(signals, taken, sizeof taken)) > 0) {
        for (ssize_t i = 0; i < got / static_cast<ssize_t>(sizeof taken[0]); ++i) {
          // Only the suite (its interrupt, or the kernel telling of its
          // death, which it sends as the dying suite) ends the run: a CLI
          // that signals its parent is ignored, as the other signals are.
          if (taken[i].ssi_signo != SIGCHLD &&
              (static_cast<pid_t>(taken[i].ssi_pid) == suite || taken[i].ssi_code == SI_KERNEL)) {
            end = true;
            ended_by = static_cast<int>(taken[i].ssi_signo);
          }
        }
      }
      if (end) break;
      reap_orphans(cli);
      // Where the CLI's descriptor said nothing (see below), its exit comes
      // with SIGCHLD.
      int status = 0;
      if (!exited && !watch_cli && exit_status(cli, status)) on_exit(status);
    }
    int status = 0;
    if (!exited && watch_cli && watched[2].revents != 0) {
      if (exit_status(cli, status)) {
        on_exit(status);
      } else {
        // Readable, yet no exit to wait for (a tracer holds it): watched
        // again, it would keep the loop spinning.
        watch_cli = false;
      }
    }
  }
  // One deadline for the whole end. A CLI still running is killed first, and
  // its end reported before anything else is swept: its status is the run's.
  const long give_up = now_ms() + kDeathWaitMs;
  if (!exited) {
    ::kill(-cli, SIGKILL);
    ::kill(cli, SIGKILL);
    for (;;) {
      int status = 0;
      if (exit_status(cli, status)) {
        on_exit(status);
        break;
      }
      const long left = give_up - now_ms();
      if (left <= 0) break;
      pollfd death{cli_exit, POLLIN, 0};
      ::poll(&death, 1, static_cast<int>(left < 5 ? left : 5));
    }
    if (alone && limit_passed) {
      char digits[24];
      const auto written = std::to_chars(digits, digits + sizeof digits, limit_ms);
      note(3, {"the time limit of ", std::string_view(digits, static_cast<std::size_t>(written.ptr - digits)),
               " ms stopped it; the run's processes were ended with it\n"});
    }
  }
  end_everything(cli, signals, give_up);
  if (!alone) return 0;
  // Interrupted (a Control-C reaches this process, not the CLI, which leads
  // a group of its own): the run's status is the interrupt's, as a shell's.
  if (ended_by != 0) {
    note(3, {::strsignal(ended_by), ": the run was interrupted; its processes were ended\n"});
    return 128 + ended_by;
  }
  return cli_status < 0 ? 125 : shell_status(cli_status);
}
