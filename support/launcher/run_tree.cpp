// The launcher's own children, where no PID namespace keeps the run: reaped
// while the run goes on, and ended with it (process_tree.h).
//
// Kernel rules this relies on:
// - A process's id, and the group it names, stay its own until it is reaped,
//   and only its parent reaps it: the launcher's children are reaped here
//   alone, so a signal by their ids reaches no stranger.
// - The launcher is the child subreaper of its run: what loses its parent
//   below it is adopted here, not by init.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/launcher/launcher_parts.h"
#include "support/launcher/process_tree.h"

namespace fdi::launcher {
namespace {

// SIGKILL to each child of the launcher: what a round missed. Whether any
// may be waited for.
bool kill_children(pid_t* listed) {
  const int count = children_of(::getpid(), listed, 0, kChildrenAtOnce);
  bool any = false;
  for (int i = 0; i < count; ++i) any = ::kill(listed[i], SIGKILL) == 0 || any;
  return any;
}

}  // namespace

void reap_orphans(pid_t cli) {
  static pid_t listed[kChildrenAtOnce];
  // One system call when none has exited: the usual case.
  siginfo_t info{};
  if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) return;
  const int count = children_of(::getpid(), listed, 0, kChildrenAtOnce);
  for (int i = 0; i < count; ++i) {
    if (listed[i] == cli) continue;
    siginfo_t reaped{};
    while (::waitid(P_PID, static_cast<id_t>(listed[i]), &reaped, WEXITED | WNOHANG) != 0 && errno == EINTR) {
    }
  }
}

// Round after round: the tree is stopped whole, then every process in it is
// killed (a stopped tree stays as it was listed, so the ids still name the
// processes found), then the dead are reaped as they are adopted here. The
// sweep ends when the kernel says no child is left, when only children that
// refuse the kill are left, or at give_up.
void end_tree(pid_t cli, int signals, long give_up) {
  static FoundSet found;
  static pid_t listed[kChildrenAtOnce];
  if (cli > 0) ::kill(-cli, SIGKILL);
  for (;;) {
    found.clear();
    stop_tree(::getpid(), found, give_up);
    kill_found(found, ::getpid());
    const bool full = found.count >= FoundSet::kMostInARound;
    for (;;) {
      siginfo_t info{};
      if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG) != 0) {
        if (errno == EINTR) continue;
        return;  // ECHILD: nothing left
      }
      if (info.si_pid != 0) continue;
      // What a parent handed on as it died is killed even at give_up.
      if (!kill_children(listed)) return;
      const long left = give_up - now_ms();
      if (left <= 0) return;
      if (full) break;  // the rest of the tree, in another round
      // Some still dying: woken by the next child's death, or soon, for
      // what a death brings without a signal of its own.
      pollfd watched{signals, POLLIN, 0};
      ::poll(&watched, 1, static_cast<int>(left < 5 ? left : 5));
      signalfd_siginfo drained[16];
      while (::read(signals, drained, sizeof drained) > 0) {
      }
    }
  }
}

}  // namespace fdi::launcher
