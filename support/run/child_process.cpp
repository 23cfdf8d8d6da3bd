#include "support/run/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>

#include "support/run/cli_error.h"
#include "support/lifetime/under_way.h"
#include "support/os/pidfd.h"


namespace fdi {
namespace {

class SpawnAttributes {
 public:
  SpawnAttributes() {
    if (const int error = ::posix_spawnattr_init(&attr_)) throw os_error(error);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attr_); }
  posix_spawnattr_t* get() noexcept { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

class SpawnFileActions {
 public:
  SpawnFileActions() {
    if (const int error = ::posix_spawn_file_actions_init(&actions_)) throw os_error(error);
  }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;
  ~SpawnFileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* get() noexcept { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

void check(int error) {
  if (error != 0) throw os_error(error);
}

void keep_children_for_their_owners() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    ::sigaction(SIGCHLD, &default_action, nullptr);
  });
}

// A descriptor to hand on that stands at or above first: duplicated onto the
// child's descriptors from 0 up, none can be overwritten before its turn.
int at_or_above(int fd, int first, std::vector<UniqueFd>& copies) {
  if (fd >= first) return fd;
  UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, first));
  if (!copy) throw os_error(errno);
  copies.push_back(std::move(copy));
  return copies.back().get();
}

std::vector<char*> pointers(const std::vector<std::string>& texts) {
  std::vector<char*> result;
  result.reserve(texts.size() + 1);
  for (const auto& text : texts) result.push_back(const_cast<char*>(text.c_str()));
  result.push_back(nullptr);
  return result;
}

}  // namespace

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), pidfd_(std::move(other.pidfd_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    kill_and_reap();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
  }
  return *this;
}

bool ChildProcess::has_exited() {
  siginfo_t info{};
  for (;;) {
    // WNOWAIT leaves the child a zombie: its id, which names its group, stays
    // taken until reap().
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0) return info.si_pid != 0;
    if (errno != EINTR) throw os_error(errno);
  }
}

void ChildProcess::kill_group() noexcept {
  if (pid_ <= 0) return;
  // The group first: a shell script's own children hold the output pipes too.
  ::kill(-pid_, SIGKILL);
  kill_by_pidfd(pidfd_.get());
}

int ChildProcess::reap() {
  // Forgotten first (under_way.h, rule 5).
  forget_child(pid_);
  int status = 0;
  for (;;) {
    if (::waitpid(pid_, &status, 0) == pid_) break;
    if (errno != EINTR) {
      // Nothing left to reap, and the id is no longer ours to signal.
      const int error = errno;
      forget();
      throw os_error(error);
    }
  }
  forget();
  return status;
}

void ChildProcess::kill_and_reap() noexcept {
  if (pid_ <= 0) return;
  kill_group();
  forget_child(pid_);
  int status;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  forget();
}

void ChildProcess::forget() noexcept {
  pid_ = -1;
  pidfd_.reset();
}

ChildProcess spawn_child(const SpawnRequest& request) {
  std::vector<int> handed{request.stdin_fd, request.stdout_fd, request.stderr_fd};
  handed.insert(handed.end(), request.more_fds.begin(), request.more_fds.end());
  const int count = static_cast<int>(handed.size());
  std::vector<UniqueFd> copies;
  copies.reserve(handed.size());
  SpawnFileActions actions;
  for (int target = 0; target < count; ++target) {
    check(::posix_spawn_file_actions_adddup2(actions.get(), at_or_above(handed[target], count, copies), target));
  }
  // Descriptors other threads opened without close-on-exec stay with us.
  check(::posix_spawn_file_actions_addclosefrom_np(actions.get(), count));
  if (request.working_directory) {
    check(::posix_spawn_file_actions_addchdir_np(actions.get(), request.working_directory->c_str()));
  }

  SpawnAttributes attributes;
  sigset_t none;
  sigset_t all;
  ::sigemptyset(&none);
  ::sigfillset(&all);
  check(::posix_spawnattr_setsigmask(attributes.get(), &none));
  check(::posix_spawnattr_setsigdefault(attributes.get(), &all));
  check(::posix_spawnattr_setpgroup(attributes.get(), 0));
  check(::posix_spawnattr_setflags(attributes.get(),
                                   POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP));

  std::vector<char*> argv = pointers(request.argv);
  std::vector<char*> envp = pointers(request.environment);
  pid_t pid = -1;
  int pidfd_error = 0;
  keep_children_for_their_owners();
  ChildProcess child;
  {
    // Registered before an interrupt can look, or not started (under_way.h,
    // rule 5). The child's owner is declared outside: should
    // anything throw, the members are let go before it kills and reaps.
    const ChildStart start = begin_child_start();
    // glibc reports a failed chdir or exec through the return value, so
    // "could not start" is an error here and never an exit code.
    check(::posix_spawn(&pid, request.program.c_str(), actions.get(), attributes.get(), argv.data(), envp.data()));
    UniqueFd pidfd = open_pidfd(pid);
    pidfd_error = errno;
    // Owned before anything can throw: from here on a failure kills and reaps it.
    child = ChildProcess(pid, std::move(pidfd));
    if (child.pidfd() >= 0) register_child(start, pid, child.pidfd());
  }
  if (child.pidfd() < 0) throw os_error(pidfd_error);
  return child;
}

}  // namespace fdi
