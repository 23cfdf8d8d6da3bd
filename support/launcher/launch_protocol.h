#pragma once

#include <cstdint>

// What the suite and its launcher (launcher.cpp) say to each other. The suite
// starts one launcher per run, which starts the CLI and keeps every process
// the run starts, to end them all with it:
//
//   launcher <suite's pid> contain|adopt|leave
//
// "contain" runs the CLI in a PID namespace of the run's own, under a first
// process of the launcher's, where the system gives one (with the capability,
// or through a user namespace of the run's own for an ordinary user); the
// CLI can neither name nor signal the launcher or that process, and their end
// ends every process in the namespace at once. Where the system refuses, or
// with "adopt", the launcher is the run's child subreaper instead: what the
// CLI orphans is adopted by it and ended at the run's end.
//
// The run itself comes on descriptor 6, a sealed memory file read whole:
// "<argument count>\0<environment count>\0<program>\0<argv...>\0<environment...>\0",
// each string ended by a NUL. Not on the command line: every local user can
// read a process's command line (/proc/<pid>/cmdline, ps), and the CLI's
// environment holds the suite's, secrets of CI's among them.
//
// "leave" starts it with neither: what the CLI orphans goes to
// init. Only for tests of what a program leaves behind.
//
// The launcher's own environment is empty: the CLI's travels in the memory
// file, so nothing meant for the CLI (LD_PRELOAD, say) acts on the launcher.
// Its working directory is the CLI's. Its descriptors:
//
//   0, 1, 2  the CLI's standard streams, which it hands on and then lets go
//   3        the run's control pipe, read end: a byte, or the suite's end
//            closing (however the suite dies), ends the run
//   4        the report pipe, write end: exited, once
//   5        the start pipe, write end: isolated, started, then, only if the
//            CLI could not be run, not_started; or not_started alone (after
//            isolated or not), when the launcher could not start it at all.
//            It reaches its end once the CLI's program runs (it is
//            close-on-exec there).
//   6        the run: program, arguments and environment, as above
//
// 3, 4 and 5 are Unix socket pairs (SOCK_SEQPACKET): unlike a pipe, no
// process can open them again through /proc/<pid>/fd and write into them.
//
// The start is told by the CLI's own process before it runs the program: the
// suite knows the CLI's id before any of the CLI's code runs, and hears of
// the start however the CLI then treats its launcher (kills it, stops it).
//
// Once the run ends, the launcher kills every process below it and reaps
// them, then exits 0. Records are written whole (each is far below PIPE_BUF).
namespace fdi::launch {

inline constexpr int kControlFd = 3;
inline constexpr int kReportFd = 4;
inline constexpr int kStartFd = 5;
inline constexpr int kRunFd = 6;

enum class RecordKind : std::int32_t {
  // value: the CLI's process id as the CLI sees it (in a namespace of the
  // run's own, not the suite's). It comes with a pidfd for the CLI's process
  // (SCM_RIGHTS), opened by that process itself: the suite knows the very
  // process whatever becomes of its id. It leads a process group of its own.
  started = 1,
  // value: the errno of the failed start. The launcher's run then ends with
  // the CLI's process gone (exit status 126 or 127, as sh gives them), or the
  // launcher exits at once.
  not_started = 2,
  // value: the CLI's wait status, as waitpid gives it. The CLI is left a
  // zombie until the run ends, so that its id, which names its group, stays
  // its own.
  exited = 3,
  // value: how the run's processes are kept (Isolation), or, below zero, the
  // errno with which the system refused a PID namespace: the launcher is
  // then their subreaper.
  isolated = 4,
};

enum class Isolation : std::int32_t {
  pid_namespace = 1,                     // the launcher had the capability
  pid_namespace_in_user_namespace = 2,   // an ordinary user's way to one
  subreaper = 3,                         // asked for ("adopt")
  none = 4,                              // asked for ("leave")
};

struct Record {
  RecordKind kind;
  std::int32_t value;
};

}  // namespace fdi::launch
