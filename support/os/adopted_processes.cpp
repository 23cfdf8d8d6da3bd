#include "support/os/adopted_processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "support/os/pidfd.h"
#include "support/os/process_table.h"
#include "support/os/unique_fd.h"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace fdi {
namespace {

using Clock = std::chrono::steady_clock;

// How long the end of a run, or an interrupt, waits for killed processes to
// die. SIGKILL normally takes effect at once; a process stuck in the kernel
// (an unreachable network file system) must not hold the suite for ever.
constexpr auto kDeathWait = std::chrono::seconds(10);

std::atomic<bool> adopting{false};

// Waits until the process behind the pidfd has exited, or the deadline passes.
bool wait_for_exit(const UniqueFd& pidfd, Clock::time_point deadline) noexcept {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd watched{pidfd.get(), POLLIN, 0};
    const int ready = ::poll(&watched, 1, left > 0 ? static_cast<int>(std::min<long long>(left, 60'000)) : 0);
    if (ready > 0) return true;
    if (ready == 0 && left <= 0) return false;
    if (ready < 0 && errno != EINTR) return false;
  }
}

bool has_children() noexcept {
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT | __WALL) == 0) return true;
    if (errno != EINTR) return false;  // ECHILD: none at all
  }
}

// Whether the child has exited, reaping none. Asked by id: for a child that
// waits to be reaped the id cannot have passed to anyone else, and for a
// process that is no child of ours the answer is no.
bool has_exited(pid_t pid) noexcept {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT | __WALL) == 0) {
      return info.si_pid != 0;
    }
    if (errno != EINTR) return false;
  }
}

// Reaps the child behind the pidfd if it has exited; never waits.
bool reap_if_exited(const UniqueFd& pidfd) noexcept {
  for (;;) {
    siginfo_t info{};
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd.get()), &info, WEXITED | WNOHANG | __WALL) ==
        0) {
      return info.si_pid != 0;
    }
    if (errno != EINTR) return false;
  }
}

bool listed(const std::vector<pid_t>& sorted, pid_t pid) {
  return std::binary_search(sorted.begin(), sorted.end(), pid);
}

void append_ids(const char* file, std::vector<pid_t>& ids) {
  const UniqueFd fd(::open(file, O_RDONLY | O_CLOEXEC));
  if (!fd) return;
  std::string text;
  char chunk[4096];
  for (;;) {
    const ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(chunk, static_cast<std::size_t>(got));
  }
  const char* at = text.data();
  const char* const end = at + text.size();
  while (at < end) {
    pid_t pid = 0;
    const auto parsed = std::from_chars(at, end, pid);
    if (parsed.ec == std::errc()) {
      ids.push_back(pid);
      at = parsed.ptr;
    } else {
      ++at;
    }
  }
}

}  // namespace

UniqueFd open_child(pid_t pid) noexcept {
  UniqueFd pidfd = open_pidfd(pid);
  if (!pidfd) return pidfd;
  siginfo_t info{};
  while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd.get()), &info,
                  WEXITED | WNOHANG | WNOWAIT | __WALL) != 0) {
    if (errno != EINTR) return UniqueFd();
  }
  return pidfd;
}

bool adopt_orphans() noexcept {
  static std::once_flag once;
  std::call_once(once, [] {
    // Started with SIGCHLD ignored (a parent's choice that exec keeps), the
    // kernel would reap every child before its run could: no exit status, and
    // an id free for reuse while its group is still to be killed.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    ::sigaction(SIGCHLD, &default_action, nullptr);
    adopting = ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0;
  });
  return adopting;
}

std::vector<pid_t> child_ids() {
  std::vector<pid_t> ids;
  // Each thread has children of its own; an orphan goes to any of them.
  DIR* tasks = ::opendir("/proc/self/task");
  bool listed = false;
  if (tasks != nullptr) {
    while (const dirent* task = ::readdir(tasks)) {
      if (task->d_name[0] == '.') continue;
      const std::string file = std::string("/proc/self/task/") + task->d_name + "/children";
      if (::access(file.c_str(), R_OK) != 0) continue;
      listed = true;
      append_ids(file.c_str(), ids);
    }
    ::closedir(tasks);
  }
  if (!listed) {
    // A kernel without the children files: the whole table tells.
    const pid_t self = ::getpid();
    for (const ProcessEntry& entry : process_table()) {
      if (entry.parent == self) ids.push_back(entry.pid);
    }
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

bool has_exited_child() noexcept {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT | __WALL) == 0) return info.si_pid != 0;
    if (errno != EINTR) return false;  // ECHILD: no child at all
  }
}

std::size_t kill_descendants(const std::vector<pid_t>& spared) noexcept {
  std::size_t signalled = 0;
  try {
    const std::vector<ProcessEntry> table = process_table();
    std::unordered_multimap<pid_t, const ProcessEntry*> by_parent;
    for (const ProcessEntry& entry : table) by_parent.emplace(entry.parent, &entry);
    const pid_t self = ::getpid();
    std::vector<pid_t> parents{self};
    while (!parents.empty()) {
      const pid_t parent = parents.back();
      parents.pop_back();
      const auto [first, last] = by_parent.equal_range(parent);
      for (auto it = first; it != last; ++it) {
        const ProcessEntry& entry = *it->second;
        if (entry.pid == self) continue;
        // A spared child's group is its run's to end.
        if (parent == self && listed(spared, entry.pid)) continue;
        parents.push_back(entry.pid);
        if (entry.state == 'Z') continue;
        UniqueFd pidfd = parent == self ? open_child(entry.pid) : open_pidfd(entry.pid);
        if (!pidfd) continue;
        // Deeper down the id was read a moment ago: it must still have the
        // parent it had then, or have been adopted by us since (that parent
        // may be dying of the group kill); anything else is a stranger that
        // took a recycled id.
        ProcessEntry now;
        if (parent != self &&
            (!read_process_entry(entry.pid, now) || (now.parent != parent && now.parent != self))) {
          continue;
        }
        if (kill_by_pidfd(pidfd.get())) ++signalled;
      }
    }
  } catch (...) {
    // Out of memory for the table: the group kills and the sweep at the end
    // of the run still reach what they can.
  }
  return signalled;
}

std::size_t sweep_children(const ChildSweep& sweep) noexcept {
  // Not the subreaper: every child is a run's, and reaps nothing but its own.
  if (sweep.reap && !adopting) return 0;
  const auto deadline = Clock::now() + kDeathWait;
  std::size_t reaped = 0;
  try {
    // One system call when there is nothing to do, the usual case.
    if (!(sweep.kill ? has_children() : has_exited_child())) return 0;
    // Met and left unreaped: an unreaped child keeps its id, so the id names
    // the same process for the rest of the sweep. A reaped one's id may come
    // back as a new orphan, which must then be met anew.
    std::vector<pid_t> left;
    for (;;) {
      const std::size_t signalled = sweep.kill ? kill_descendants(sweep.spared) : 0;
      bool met_any = false;
      for (const pid_t pid : child_ids()) {
        if (listed(sweep.spared, pid) || std::find(left.begin(), left.end(), pid) != left.end()) continue;
        // Without a kill only the exited ones matter: one system call for
        // each that still runs, which a run's loop may meet by the hundred.
        if (!sweep.kill && !has_exited(pid)) continue;
        const UniqueFd pidfd = open_child(pid);
        if (!pidfd) continue;  // reaped meanwhile by its run, or no child of ours
        met_any = true;
        bool refused = false;
        if (sweep.kill && !kill_by_pidfd(pidfd.get())) refused = errno == EPERM;
        // One that refuses would only hold the sweep for the whole wait.
        if (sweep.wait && sweep.kill && !refused && !wait_for_exit(pidfd, deadline)) return reaped;
        if (sweep.reap && reap_if_exited(pidfd)) {
          ++reaped;
        } else {
          left.push_back(pid);
        }
      }
      if (!sweep.kill || Clock::now() >= deadline) return reaped;
      if (!met_any) {
        if (signalled == 0) return reaped;
        // Only deeper processes are still dying; their orphans come as they die.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  } catch (...) {
    // Out of memory for the listing: what was killed stays killed, and what
    // was not reaped is reaped by a later sweep.
  }
  return reaped;
}

}  // namespace fdi
