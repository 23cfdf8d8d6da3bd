#pragma once

// The parts of the run's launcher (launcher.cpp runs them as its steps). The
// launcher is a small single-threaded program of its own, linked statically:
// C library calls and the kernel's, nothing that allocates behind its back.
#include <sys/types.h>

#include <initializer_list>
#include <string_view>

#include "support/launcher/launch_protocol.h"

namespace fdi::launcher {

// What the CLI is run as: its program, argument list and environment, each
// list ended by a null pointer.
struct CliRun {
  const char* program = nullptr;
  char** argv = nullptr;
  char** environment = nullptr;
};

// Where the CLI's start is told: the suite's start channel, or, alone, the
// notes for the person who runs it.
struct StartTold {
  int start_fd = -1;
  int note_fd = -1;
};

// One record on a channel to the suite; a suite that has died cannot read it,
// and the run ends all the same.
void report(int fd, launch::RecordKind kind, int value);

// Writes the texts to fd, whole or as far as it takes them.
void note(int fd, std::initializer_list<std::string_view> texts);

// A monotonic clock, in ms (process_tree.cpp).
long now_ms();

// The CLI's process, between fork and exec (cli_process.cpp): it leads a
// group of its own, waits for a byte on go[0], tells its start (with a pidfd
// of its own) and runs the program with every signal at its default. Never
// returns.
[[noreturn]] void start_cli(const int go[2], StartTold told, const CliRun& run);

// The CLI's streams are the CLI's alone once it has them: the suite reads
// its output to the end, which comes only once every holder has let go.
// Descriptors 0, 1 and 2 become /dev/null (or are closed).
void let_go_of_streams();

// Forks the CLI's process and lets it go; -1 when the fork failed (errno).
// The caller's copy of the start channel is closed before the CLI may run.
pid_t fork_cli(StartTold told, const CliRun& run);

// Reaps every child that has exited, except the CLI, whose zombie keeps its
// id, which names its group (process_tree.cpp).
void reap_orphans(pid_t cli);

// Ends every process below this one by give_up (a monotonic time in ms):
// first stops them all, the whole tree, then kills and reaps them.
void end_tree(pid_t cli, int signals, long give_up);

// Makes the next child this process forks the first process of a PID
// namespace of its own (pid_namespace.cpp). Gives the Isolation it took; 0
// when the system refused one (error says why: nothing has changed); -1 when
// it failed half-way, and the run cannot start (error).
int enter_pid_namespace(int& error);

// The channels between the launcher and the namespace's first process.
struct FirstProcessChannels {
  int life = -1;   // its end: a byte, or the launcher's end, ends the run
  int exits = -1;  // its end: the CLI's wait status, once, as an int
};

// The namespace's first process: starts the CLI, reaps every process the
// namespace orphans, tells the CLI's status, and on the launcher's word
// kills the CLI, tells its status, and exits, which ends every process left
// in the namespace. Never returns.
[[noreturn]] void be_first_process(FirstProcessChannels channels, StartTold told, const CliRun& run,
                                   std::initializer_list<int> not_its_own);

}  // namespace fdi::launcher
