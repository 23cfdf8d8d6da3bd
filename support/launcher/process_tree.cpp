// The processes below one process, found through /proc (process_tree.h).
//
// Kernel rules this relies on:
// - A process's id stays its own until it is reaped, and only its parent
//   reaps it (or the kernel, at its exit, when the parent ignores SIGCHLD).
//   So deeper than this process's own children a signal goes through a pidfd
//   opened for the process and checked to be the child the parent listed:
//   never to a stranger that took a freed id.
// - A stopped process cannot fork, exit of its own accord, or reap: a tree
//   stopped whole stays as it is while it is killed, however it renews itself
//   or however deep it runs.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <charconv>

#include "support/launcher/process_tree.h"

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif
#ifndef SYS_pidfd_send_signal
#define SYS_pidfd_send_signal 424
#endif

namespace fdi::launcher {

long now_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000 + now.tv_nsec / 1'000'000;
}

namespace {

// "/proc/<pid>/<rest>" into path.
void proc_path(char (&path)[96], pid_t pid, const char* rest) {
  ::memcpy(path, "/proc/", 6);
  const auto written = std::to_chars(path + 6, path + 40, pid);
  *written.ptr = '/';
  ::strncpy(written.ptr + 1, rest, path + sizeof path - written.ptr - 2);
  path[sizeof path - 1] = '\0';
}

// /proc/<pid>/<name> read into text (NUL-ended), as far as it fits; the
// count read, or 0 when the process is gone.
ssize_t read_proc(pid_t pid, const char* name, char* text, std::size_t size) {
  char path[96];
  proc_path(path, pid, name);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  ssize_t got;
  while ((got = ::read(fd, text, size - 1)) < 0 && errno == EINTR) {
  }
  ::close(fd);
  if (got <= 0) return 0;
  text[got] = '\0';
  return got;
}

// The state letter and parent named in /proc/<pid>/stat; false when the
// process is gone. The command name, in parentheses, may hold anything,
// spaces and parentheses too: the fields after it start after its last ')'.
bool stat_of(pid_t pid, char& state, pid_t& parent) {
  char text[1024];
  const ssize_t got = read_proc(pid, "stat", text, sizeof text);
  if (got == 0) return false;
  const char* const close = ::strrchr(text, ')');
  // ") S 1234 ..."
  if (close == nullptr || close + 4 >= text + got) return false;
  state = close[2];
  parent = 0;
  std::from_chars(close + 4, text + got, parent);
  return true;
}

// Whether a SIGSTOP waits for the process (its shared pending set, in hex
// in /proc/<pid>/status).
bool stop_pending(pid_t pid) {
  char text[4096];
  const ssize_t got = read_proc(pid, "status", text, sizeof text);
  if (got == 0) return false;
  const char* const line = ::strstr(text, "\nShdPnd:");
  if (line == nullptr) return false;
  const char* at = line + 8;
  while (*at == ' ' || *at == '\t') ++at;
  unsigned long long pending = 0;
  std::from_chars(at, text + got, pending, 16);
  return (pending >> (SIGSTOP - 1) & 1) != 0;
}

// Adds the ids a children file lists to ids (from count, up to most).
int read_children(const char* path, pid_t* ids, int count, int most) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return count;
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

}  // namespace

int children_of(pid_t pid, pid_t* ids, int count, int most) {
  char path[96];
  proc_path(path, pid, "task");
  DIR* const tasks = ::opendir(path);
  if (tasks == nullptr) return count;
  bool any_file = false;
  while (const dirent* task = ::readdir(tasks)) {
    if (task->d_name[0] < '1' || task->d_name[0] > '9') continue;
    char file[128];
    const std::size_t length = ::strlen(path);
    const std::size_t id_length = ::strnlen(task->d_name, 20);
    ::memcpy(file, path, length);
    file[length] = '/';
    ::memcpy(file + length + 1, task->d_name, id_length);
    ::memcpy(file + length + 1 + id_length, "/children", 10);
    if (::access(file, R_OK) == 0) any_file = true;
    count = read_children(file, ids, count, most);
  }
  ::closedir(tasks);
  if (any_file) return count;
  DIR* const proc = ::opendir("/proc");
  if (proc == nullptr) return count;
  while (const dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9' || count >= most) continue;
    pid_t id = 0;
    std::from_chars(entry->d_name, entry->d_name + ::strlen(entry->d_name), id);
    char state = 0;
    pid_t parent = 0;
    if (stat_of(id, state, parent) && parent == pid) ids[count++] = id;
  }
  ::closedir(proc);
  return count;
}

namespace {

// Sends the signal to the process only if it is still the child of parent
// it was listed as, or has been adopted by adopter since (the root of the
// tree, when a parent died): through a pidfd, which names that process and
// no other, checked after it was opened. Gives kill()'s result: 0, or -1 and
// errno.
int signal_if_child_of(pid_t pid, pid_t parent, int signal, pid_t adopter = 0) {
  if (parent == ::getpid()) return ::kill(pid, signal);
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return -1;
  char state = 0;
  pid_t now_parent = 0;
  int result = -1;
  errno = ESRCH;
  if (stat_of(pid, state, now_parent) && (now_parent == parent || (adopter > 0 && now_parent == adopter))) {
    result = static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
  }
  const int error = errno;
  ::close(pidfd);
  errno = error;
  return result;
}

// Adds the children of parent that are new, and stops each; whether any was.
bool stop_children(pid_t parent, FoundSet& found, pid_t* listed) {
  const int count = children_of(parent, listed, 0, kChildrenAtOnce);
  bool added = false;
  for (int i = 0; i < count; ++i) {
    if (Found* const process = found.add(listed[i], parent)) {
      process->refused = signal_if_child_of(listed[i], parent, SIGSTOP) != 0 && errno == EPERM;
      added = true;
    }
  }
  return added;
}

}  // namespace

void FoundSet::clear() {
  for (int at = 0; at < count; ++at) slots[list[at].slot] = 0;
  count = 0;
}

Found* FoundSet::add(pid_t pid, pid_t parent) {
  if (count >= kMostInARound) return nullptr;
  auto slot = static_cast<unsigned>(pid) * 2654435761U % kSlots;
  while (slots[slot] != 0) {
    if (slots[slot] == pid) return nullptr;
    slot = (slot + 1) % kSlots;
  }
  slots[slot] = pid;
  list[count] = Found{pid, parent, false, static_cast<int>(slot)};
  return &list[count++];
}

void stop_tree(pid_t root, FoundSet& found, long give_up) {
  // Too large for a thread's stack: the suite sweeps on the case's thread.
  struct Listing {
    pid_t* ids = static_cast<pid_t*>(::malloc(sizeof(pid_t) * kChildrenAtOnce));
    ~Listing() { ::free(ids); }
  } listing;
  pid_t* const listed = listing.ids;
  if (listed == nullptr) return;
  for (;;) {
    bool added = stop_children(root, found, listed);
    bool all_still = true;
    // found grows as the pass goes, and the pass goes on to its end.
    for (int at = 0; at < found.count; ++at) {
      const Found process = found.list[at];
      char state = 0;
      pid_t parent = 0;
      if (!stat_of(process.pid, state, parent)) continue;
      // In the kernel with its stop pending (a vfork's parent, a slow file
      // system), a process stops before any more of its own code runs.
      const bool still = state == 'T' || state == 't' || state == 'Z' || state == 'X' ||
                         (state == 'D' && stop_pending(process.pid));
      if (!still && !process.refused) {
        all_still = false;
        // Woken again (SIGCONT) by a process of the tree not yet stopped:
        // stopped again, while it is the child it was found as or one that
        // root has adopted since. Each process is signalled once otherwise.
        signal_if_child_of(process.pid, process.parent, SIGSTOP, root);
      }
      added = stop_children(process.pid, found, listed) || added;
    }
    if ((!added && all_still) || found.count >= FoundSet::kMostInARound || now_ms() >= give_up) return;
    // Stops take effect as each process next leaves the kernel: soon.
    if (!added) ::usleep(100);
  }
}

void kill_found(const FoundSet& found, pid_t root) {
  // Deepest first (each process was found after its parent): a parent
  // killed first hands its children to root before they are reached, and
  // they would no longer be the children they were found as.
  for (int at = found.count - 1; at >= 0; --at) {
    const Found process = found.list[at];
    // Its group too: a daemon that left the CLI's group leads one of its
    // own, named by the id of the child of this process that leads it.
    if (process.parent == ::getpid()) ::kill(-process.pid, SIGKILL);
    if (!process.refused) signal_if_child_of(process.pid, process.parent, SIGKILL, root);
  }
}

}  // namespace fdi::launcher
