#include "support/run/launched_cli.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "support/launcher/launch_protocol.h"
#include "support/launcher/process_tree.h"
#include "support/os/pidfd.h"
#include "support/run/cli_error.h"
#include "support/run/launcher_image.h"
#include "support/text/os_error_text.h"

#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif
#ifndef MFD_NOEXEC_SEAL
#define MFD_NOEXEC_SEAL 0x0008U
#endif

namespace fdi {
namespace {

// The launcher runs from an in-memory copy of its image, handed to the child
// that becomes it as this descriptor and named through /proc: nothing on disk
// needs to be reachable, nor can change under the suite.
constexpr int kImageFd = 7;
constexpr const char* kImagePath = "/proc/self/fd/7";

struct Image {
  int fd = -1;
  int error = 0;
};

Image make_image() {
  constexpr unsigned kFlags = MFD_CLOEXEC | MFD_ALLOW_SEALING;
  // Kernels that make memory files unexecutable by default want MFD_EXEC;
  // older ones refuse the flag.
  UniqueFd written(::memfd_create("file_drop_integration_launcher", kFlags | MFD_EXEC));
  if (!written && errno == EINVAL) written = UniqueFd(::memfd_create("file_drop_integration_launcher", kFlags));
  const std::span<const unsigned char> image = launcher_image();
  if (!written || !write_all(written.get(), std::string_view(reinterpret_cast<const char*>(image.data()), image.size()))) {
    return Image{-1, errno};
  }
  // Sealed, then opened again for reading only: nothing in this process can
  // change what every run starts, and no writer is left to make exec refuse.
  ::fcntl(written.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
  const std::string path = "/proc/self/fd/" + std::to_string(written.get());
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Image{-1, errno};
  return Image{fd, 0};
}

// Made on first use and kept open for the process's life; a failure is not
// kept (a descriptor limit met once may not be met again). -1, with the
// error, when this process may not have it.
int image_fd(int& error) {
  static std::mutex mutex;
  static int fd = -1;
  const std::lock_guard lock(mutex);
  if (fd < 0) {
    const Image made = make_image();
    fd = made.fd;
    error = made.error;
  }
  return fd;
}

// One record, waiting for it. False at end of file: the launcher is gone.
bool read_record(int fd, launch::Record& record) {
  auto* into = reinterpret_cast<char*>(&record);
  std::size_t got = 0;
  while (got < sizeof record) {
    const ssize_t n = ::read(fd, into + got, sizeof record - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw os_error(errno);
    if (n == 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// How long the start may take: held past it only by a process that stops the
// launcher or the CLI's process before its program runs (something of the
// suite's user outside the run, or a file system that hangs).
constexpr std::chrono::seconds kStartWait{15};

// Waits until fd is readable (or at its end) by the deadline; throws CliError
// after it.
void wait_for_start(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    pollfd ready{fd, POLLIN, 0};
    const int got = ::poll(&ready, 1, static_cast<int>(std::max<long long>(left, 0)));
    if (got > 0) return;
    if (got < 0 && errno != EINTR) throw os_error(errno);
    if (got == 0 && left <= 0) {
      throw CliError{"TimedOut", std::nullopt, "the run's launcher did not start the CLI within 15 s"};
    }
  }
}

// The started record and the pidfd that comes with it, or another record
// alone. False at end of file: the launcher is gone.
bool read_started(int fd, launch::Record& record, UniqueFd& cli) {
  iovec data{&record, sizeof record};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t got;
  while ((got = ::recvmsg(fd, &message, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
  }
  if (got < 0) throw os_error(errno);
  // The pidfd did not fit: this process is at its descriptor limit.
  if ((message.msg_flags & MSG_CTRUNC) != 0) throw os_error(EMFILE);
  for (cmsghdr* part = CMSG_FIRSTHDR(&message); part != nullptr; part = CMSG_NXTHDR(&message, part)) {
    if (part->cmsg_level == SOL_SOCKET && part->cmsg_type == SCM_RIGHTS && part->cmsg_len == CMSG_LEN(sizeof(int))) {
      int received = -1;
      std::memcpy(&received, CMSG_DATA(part), sizeof received);
      cli = UniqueFd(received);
    }
  }
  return got == static_cast<ssize_t>(sizeof record);
}

// The run as the launcher reads it (launch_protocol.h), in a sealed memory
// file: what it holds cannot change once handed over.
UniqueFd run_file(const SpawnRequest& request) {
  std::string text = std::to_string(request.argv.size());
  text += '\0';
  text += std::to_string(request.environment.size());
  text += '\0';
  text += request.program;
  text += '\0';
  for (const std::string& argument : request.argv) text.append(argument).push_back('\0');
  for (const std::string& entry : request.environment) text.append(entry).push_back('\0');
  // Never to be run: where the kernel wants it said, it is said.
  UniqueFd file(::memfd_create("file_drop_integration_run", MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_NOEXEC_SEAL));
  if (!file && errno == EINVAL) file = UniqueFd(::memfd_create("file_drop_integration_run", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!file || !write_all(file.get(), text) ||
      ::fcntl(file.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    throw os_error(errno);
  }
  return file;
}

// The launcher reports the CLI's exit once it sees it: its pidfd says so by
// then. A record whose pidfd does not is taken at the end of the run.
constexpr std::chrono::milliseconds kExitConfirmWait{100};

// The launcher waits 10 s at most for what it killed to die.
constexpr std::chrono::seconds kLauncherEndWait{15};

// How often a launcher that is to end is woken, should what it runs have
// stopped it.
constexpr std::chrono::milliseconds kWakeEvery{5};

// A launcher outside a namespace that has not ended this long after it was
// told to is taken to be held: stopped by what it runs, again as soon as it
// is woken.
constexpr std::chrono::seconds kHeldAfter{2};

// Wakes the launcher every few milliseconds until it has exited (true) or
// the deadline passes.
bool wake_until(int launcher, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    signal_by_pidfd(launcher, SIGCONT);
    const auto now = std::chrono::steady_clock::now();
    if (exits_by(launcher, std::min(deadline, now + kWakeEvery))) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
}

// What the held launcher would have done, done from here: the launcher and
// every process below it are stopped, the whole tree, then killed. Stopped,
// the launcher reaps nothing, so the ids below it stay their processes'.
void end_held_run(int launcher, std::chrono::steady_clock::time_point deadline) {
  const pid_t id = pid_of_pidfd(launcher);
  if (id <= 0 || !signal_by_pidfd(launcher, SIGSTOP)) return;
  std::unique_ptr<launcher::FoundSet> found(new (std::nothrow) launcher::FoundSet());
  if (found) {
    found->clear();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    launcher::stop_tree(id, *found, launcher::now_ms() + std::max<long>(0, static_cast<long>(left.count())));
    launcher::kill_found(*found, id);
  }
  kill_by_pidfd(launcher);
}

CliError launcher_gone() {
  return CliError{"Other", std::nullopt, "the run's launcher ended before the CLI did: killed by the CLI or from outside"};
}

}  // namespace

LaunchedCli& LaunchedCli::operator=(LaunchedCli&& other) noexcept {
  if (this != &other) {
    end_quietly();
    launcher_ = std::move(other.launcher_);
    control_ = std::move(other.control_);
    reports_ = std::move(other.reports_);
    cli_ = std::exchange(other.cli_, -1);
    cli_pidfd_ = std::move(other.cli_pidfd_);
    status_ = std::exchange(other.status_, std::nullopt);
    unconfirmed_ = std::exchange(other.unconfirmed_, std::nullopt);
    ended_ = std::exchange(other.ended_, false);
    isolation_ = std::exchange(other.isolation_, 0);
  }
  return *this;
}

bool LaunchedCli::in_namespace() const noexcept {
  return isolation_ == static_cast<int>(launch::Isolation::pid_namespace) ||
         isolation_ == static_cast<int>(launch::Isolation::pid_namespace_in_user_namespace);
}

std::string LaunchedCli::isolation() const {
  switch (isolation_) {
    case static_cast<int>(launch::Isolation::pid_namespace):
      return "a PID namespace of its own";
    case static_cast<int>(launch::Isolation::pid_namespace_in_user_namespace):
      return "a PID namespace of its own, in a user namespace of its own";
    case static_cast<int>(launch::Isolation::subreaper):
      return "the launcher as subreaper, as the run asked";
    case static_cast<int>(launch::Isolation::none):
      return "none: orphans go to init, as the run asked";
    default:
      break;
  }
  if (isolation_ < 0) return "the launcher as subreaper: a PID namespace was refused: " + os_error_reason(-isolation_);
  return "unknown";
}

std::optional<int> LaunchedCli::read_reports() {
  // The CLI's status only once its own descriptor says it has exited; a
  // record that came first waits for that.
  if (!status_ && unconfirmed_ && exits_by(cli_pidfd_.get(), std::chrono::steady_clock::now())) {
    status_ = unconfirmed_;
  }
  while (!status_ && reports_) {
    launch::Record record{};
    const ssize_t n = ::read(reports_.get(), &record, sizeof record);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    if (n < 0) throw os_error(errno);
    // Records are written whole, each one message of the channel: a part of
    // one is never all that has come.
    if (n == 0 || static_cast<std::size_t>(n) != sizeof record) {
      reports_.reset();
      // After the end of the run, a CLI that never died (stuck in the
      // kernel) has no status to give.
      if (ended_) break;
      kill_by_pidfd(cli_pidfd_.get());
      throw launcher_gone();
    }
    if (record.kind == launch::RecordKind::exited) {
      unconfirmed_ = record.value;
      if (exits_by(cli_pidfd_.get(), std::chrono::steady_clock::now() + kExitConfirmWait)) status_ = record.value;
    }
  }
  return status_;
}

void LaunchedCli::end() {
  if (launcher_.pidfd() < 0) return;
  ended_ = true;
  // A CLI still running starts dying here, while the launcher wakes to end
  // the run: its status is SIGKILL's whoever sends it.
  if (!status_ && !unconfirmed_) kill_by_pidfd(cli_pidfd_.get());
  // The launcher takes the control channel's end for the end of the run. It
  // reports the CLI's status first if it had to kill it.
  control_.reset();
  // Outside a namespace, what it runs may stop it (SIGSTOP), again and
  // again: it is woken every few milliseconds while it ends the run, and one
  // still held after that has its run ended from here. One that still does
  // not end (a process stuck in the kernel holds it) is killed, so that the
  // run ends in bounded time all the same.
  const auto now = std::chrono::steady_clock::now();
  const auto give_up = now + kLauncherEndWait;
  bool ended = wake_until(launcher_.pidfd(), std::min(give_up, now + kHeldAfter));
  if (!ended && !in_namespace()) end_held_run(launcher_.pidfd(), give_up);
  if (!ended) ended = wake_until(launcher_.pidfd(), give_up);
  if (!ended) kill_by_pidfd(launcher_.pidfd());
  // A launcher that died of what it runs left the CLI running. Its
  // descriptor stays: the last report, read after this, is taken only with
  // its word that the CLI has exited.
  kill_by_pidfd(cli_pidfd_.get());
  try {
    launcher_.reap();
  } catch (const CliError& error) {
    // Started with SIGCHLD ignored by a parent that set it so later, this
    // process has its children reaped by the kernel: the launcher has done
    // its work all the same, and the CLI's status came over the channel.
    if (error.os_code != ECHILD) throw;
  }
}

void LaunchedCli::end_quietly() noexcept {
  try {
    end();
  } catch (const CliError&) {
    // Reaped or not, the launcher's owner leaves nothing behind.
  }
}

namespace {

const char* keeping_word(RunKeeping keeping) {
  switch (keeping) {
    case RunKeeping::pid_namespace_where_allowed: return "contain";
    case RunKeeping::subreaper: return "adopt";
    case RunKeeping::none: return "leave";
  }
  return "contain";
}

}  // namespace

LaunchedCli launch_cli(const SpawnRequest& request, RunKeeping keeping) {
  int image_error = 0;
  const int image = image_fd(image_error);
  // Channels no other process can open (through /proc/<suite>/fd) to forge
  // a record: the CLI runs as this process's user.
  Pipe control;
  Pipe reports;
  Pipe start;
  try {
    control = make_channel();
    reports = make_channel();
    start = make_channel();
  } catch (const std::system_error& failure) {
    throw os_error(failure.code().value());
  }

  SpawnRequest spawn;
  // Where memory files may not be run (vm.memfd_noexec, a security module),
  // the build's own file serves, for those who can reach it.
  spawn.program = image >= 0 ? kImagePath : launcher_file();
  spawn.argv = {"file_drop_integration_launcher", std::to_string(::getpid()), keeping_word(keeping)};
  const UniqueFd run_text = run_file(request);
  spawn.working_directory = request.working_directory;
  spawn.stdin_fd = request.stdin_fd;
  spawn.stdout_fd = request.stdout_fd;
  spawn.stderr_fd = request.stderr_fd;
  static_assert(launch::kControlFd == 3 && launch::kReportFd == 4 && launch::kStartFd == 5 && launch::kRunFd == 6 &&
                kImageFd == 7);
  spawn.more_fds = {control.read_end.get(), reports.write_end.get(), start.write_end.get(), run_text.get()};
  if (image >= 0) spawn.more_fds.push_back(image);

  // Owned as a run from the start: on every way out the launcher is told to
  // end the run, never killed, or what it started would live on.
  LaunchedCli run(spawn_child(spawn), std::move(control.write_end), std::move(reports.read_end), -1);
  control.read_end.reset();
  reports.write_end.reset();
  start.write_end.reset();
  // The launcher says how it keeps the run's processes, then the CLI's
  // process says it has started, with a pidfd of its own, before it runs the
  // program; then the channel ends as the program runs, or says why it could
  // not. Until then only the launcher's own code runs on the other end: these
  // reads are not the CLI's to hold up.
  const auto start_deadline = std::chrono::steady_clock::now() + kStartWait;
  launch::Record first{};
  UniqueFd cli;
  wait_for_start(start.read_end.get(), start_deadline);
  if (!read_started(start.read_end.get(), first, cli)) throw launcher_gone();
  if (first.kind == launch::RecordKind::isolated) {
    run.isolation_ = first.value;
    wait_for_start(start.read_end.get(), start_deadline);
    if (!read_started(start.read_end.get(), first, cli)) throw launcher_gone();
  }
  if (first.kind != launch::RecordKind::started) {
    run.end();
    throw os_error(first.kind == launch::RecordKind::not_started ? first.value : EPROTO);
  }
  // The very process, whatever becomes of its id: its own pidfd. Without
  // it, a CLI that kills its launcher could not be ended: no run.
  if (!cli) {
    run.end();
    throw os_error(EPROTO);
  }
  run.cli_pidfd_ = std::move(cli);
  run.cli_ = pid_of_pidfd(run.cli_pidfd_.get());
  launch::Record second{};
  wait_for_start(start.read_end.get(), start_deadline);
  if (read_record(start.read_end.get(), second)) {
    run.end();
    throw os_error(second.kind == launch::RecordKind::not_started ? second.value : EPROTO);
  }
  if (::fcntl(run.reports_.get(), F_SETFL, O_NONBLOCK) != 0) throw os_error(errno);
  return run;
}

}  // namespace fdi
