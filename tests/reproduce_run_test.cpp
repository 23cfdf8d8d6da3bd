// The reproduce script and the launcher alone, run as a person re-running a
// case runs them: a zib that cannot be started gives the status sh gives for
// it, a limit under a millisecond still stops zib, and a Control-C typed at
// the terminal ends the run and all it started while the script still shows
// what zib wrote.
#include "support/run/reproduce_script.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/home/file_system.h"
#include "support/home/sandbox_home.h"
#include "support/os/pidfd.h"
#include "support/os/unique_fd.h"
#include "support/run/child_process.h"
#include "support/run/launcher_image.h"
#include "support/run/spawn_request.h"
#include "tests/suite_runs.h"

namespace fdi {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Only what ends a run that no longer ends by itself, never a verdict: far
// past what any run here takes on a loaded machine, and past the 60 s after
// which the fake's hang exits 97 by itself, so that a limit not kept shows as
// that status. One deadline a test, shared by all its waits, so that a test
// that fails still ends, and cleans up, within CTest's limit.
constexpr auto kSafetyBound = 90s;

int shell_status(int wait_status) {
  return WIFSIGNALED(wait_status) ? 128 + WTERMSIG(wait_status) : WEXITSTATUS(wait_status);
}

std::size_t lines_holding(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    count += text.substr(start, end - start).find(part) != std::string_view::npos;
    start = end + 1;
  }
  return count;
}

// Reads each descriptor into its text until every one is at its end (a
// terminal's main side says EIO then); false when the deadline came first.
bool read_to_end(std::vector<std::pair<int, std::string*>> streams, Clock::time_point deadline) {
  while (!streams.empty()) {
    std::vector<pollfd> watched;
    for (const auto& stream : streams) watched.push_back({stream.first, POLLIN, 0});
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    if (::poll(watched.data(), watched.size(), static_cast<int>(std::min<long long>(left, 60'000))) < 0 &&
        errno != EINTR) {
      return false;
    }
    for (std::size_t i = watched.size(); i-- > 0;) {
      if (watched[i].revents == 0) continue;
      char chunk[4096];
      const ssize_t got = ::read(watched[i].fd, chunk, sizeof chunk);
      if (got > 0) {
        streams[i].second->append(chunk, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        streams.erase(streams.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }
  return true;
}

struct Ran {
  std::optional<int> status;  // as a shell gives it; none when the safety bound ended the run
  std::string out;
  std::string err;
  std::string notes;  // what came on descriptor 3
};

// Runs the invocation to its end, standard input empty, and standard output,
// standard error and descriptor 3 each on a pipe of its own.
Ran run_with_notes(const CliInvocation& invocation, Clock::time_point deadline) {
  SpawnRequest request = spawn_request(invocation);
  const UniqueFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  Pipe out = make_pipe();
  Pipe err = make_pipe();
  Pipe notes = make_pipe();
  request.stdin_fd = null.get();
  request.stdout_fd = out.write_end.get();
  request.stderr_fd = err.write_end.get();
  request.more_fds = {notes.write_end.get()};
  ChildProcess child = spawn_child(request);
  out.write_end.reset();
  err.write_end.reset();
  notes.write_end.reset();
  Ran ran;
  const bool ended = read_to_end(
      {{out.read_end.get(), &ran.out}, {err.read_end.get(), &ran.err}, {notes.read_end.get(), &ran.notes}}, deadline);
  if (!ended) child.kill_group();
  const int status = child.reap();
  if (ended) ran.status = shell_status(status);
  return ran;
}

// The script run by sh, its mktemp home under tmp.
Ran run_script(const fs::path& script, const fs::path& tmp, Clock::time_point deadline) {
  CliInvocation sh;
  sh.program = "/bin/sh";
  sh.arguments = {script.native()};
  sh.environment["TMPDIR"] = tmp.native();
  sh.working_directory = tmp;
  return run_with_notes(sh, deadline);
}

fs::path program_file(const fs::path& file, std::string_view bytes, fs::perms mode) {
  write_file(file, bytes);
  fs::permissions(file, mode);
  return file;
}

constexpr std::string_view kExitsThree = "#!/bin/sh\nexit 3\n";
constexpr auto kRunnable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec;
constexpr auto kNotRunnable = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;

// A program path made in a directory of its own: one that cannot be started,
// or (with its own status) a near miss of one that can.
struct StartRow {
  const char* name;
  std::function<fs::path(const fs::path& dir)> make;
  std::optional<int> own_status;
};

const StartRow kStartRows[] = {
    {"Missing", [](const fs::path& dir) { return dir / "zib"; }, std::nullopt},
    {"ThroughARegularFile",
     [](const fs::path& dir) {
       program_file(dir / "file", kExitsThree, kRunnable);
       return dir / "file" / "zib";
     },
     std::nullopt},
    {"Directory",
     [](const fs::path& dir) {
       create_directory_tree(dir / "zib");
       return dir / "zib";
     },
     std::nullopt},
    {"WithoutTheExecuteBit", [](const fs::path& dir) { return program_file(dir / "zib", kExitsThree, kNotRunnable); },
     std::nullopt},
    {"ScriptWithTheExecuteBit", [](const fs::path& dir) { return program_file(dir / "zib", kExitsThree, kRunnable); },
     3},
    // A NUL in the first line: neither sh takes it for a script of its own.
    {"NotAnExecutableFormat",
     [](const fs::path& dir) {
       return program_file(dir / "zib", std::string_view("\x7f" "ELF\x02\x01\x01\0\0\0\0\0 garbage\n", 21), kRunnable);
     },
     std::nullopt},
    {"LoopOfSymbolicLinks",
     [](const fs::path& dir) {
       fs::create_symlink("zib-b", dir / "zib");
       fs::create_symlink("zib", dir / "zib-b");
       return dir / "zib";
     },
     std::nullopt},
    {"ChainOfSymbolicLinks",
     [](const fs::path& dir) {
       program_file(dir / "zib-c", kExitsThree, kRunnable);
       fs::create_symlink("zib-c", dir / "zib-b");
       fs::create_symlink("zib-b", dir / "zib");
       return dir / "zib";
     },
     3},
    {"NameTooLong", [](const fs::path& dir) { return dir / std::string(NAME_MAX + 1, 'z'); }, std::nullopt},
    {"NameAtTheLongest",
     [](const fs::path& dir) { return program_file(dir / std::string(NAME_MAX, 'z'), kExitsThree, kRunnable); }, 3},
    {"BinTrue", [](const fs::path&) { return fs::path("/bin/true"); }, 0},
};

void PrintTo(const StartRow& row, std::ostream* os) { *os << row.name; }

class StartErrors : public testing::TestWithParam<StartRow> {};

// sh is the reference: the script's fallback runs zib as a simple command
// naming its path, and the launcher's status must be what a shell gives for
// the same path, so that the script's status does not depend on which of its
// two branches ran. A program that could not be started gets one line on
// descriptor 3 naming it, where the script points that descriptor at its own
// standard error; a program that ran gets none.
TEST_P(StartErrors, LauncherAndScriptGiveTheStatusShGives) {
  const StartRow& row = GetParam();
  const auto deadline = Clock::now() + kSafetyBound;
  const SandboxHome scratch = make_unique_directory(temporary_directory());
  create_directory_tree(scratch.path() / "tmp");
  create_directory_tree(scratch.path() / "programs");
  const fs::path program = row.make(scratch.path() / "programs");

  CliInvocation sh;
  sh.program = "/bin/sh";
  sh.arguments = {"-c", "\"$0\"", program.native()};
  const Ran by_sh = run_with_notes(sh, deadline);
  ASSERT_TRUE(by_sh.status.has_value()) << "sh did not end";
  if (row.own_status) {
    ASSERT_EQ(by_sh.status, row.own_status) << by_sh.err;
  } else {
    ASSERT_TRUE(*by_sh.status == 126 || *by_sh.status == 127) << *by_sh.status << ": " << by_sh.err;
  }

  CliInvocation alone;
  alone.program = launcher_file();
  alone.arguments = {"alone", "none", program.native(), "1", program.native()};
  const Ran by_launcher = run_with_notes(alone, deadline);
  EXPECT_EQ(by_launcher.status, by_sh.status) << "sh said: " << by_sh.err << "the launcher said: " << by_launcher.notes;
  EXPECT_EQ(by_launcher.err, "") << "the launcher's note belongs on descriptor 3, not in zib's standard error";
  if (row.own_status) {
    EXPECT_EQ(by_launcher.notes, "");
  } else {
    EXPECT_EQ(lines_holding(by_launcher.notes, program.native()), 1u) << by_launcher.notes;
    EXPECT_EQ(std::ranges::count(by_launcher.notes, '\n'), 1) << by_launcher.notes;
    EXPECT_TRUE(by_launcher.notes.ends_with('\n')) << by_launcher.notes;
  }

  for (const bool with_launcher : {true, false}) {
    SCOPED_TRACE(with_launcher ? "the script, through the launcher" : "the script, without a launcher");
    const fs::path script = scratch.path() / "reproduce.sh";
    write_file(script, reproduce_script(scratch.path() / "home", {}, cli_command(scratch.path() / "home", program),
                                        with_launcher ? fs::path(launcher_file()) : scratch.path() / "no-launcher"));
    const Ran by_script = run_script(script, scratch.path() / "tmp", deadline);
    EXPECT_EQ(by_script.status, by_sh.status) << by_script.err;
    if (with_launcher) {
      EXPECT_EQ(lines_holding(by_script.err, "cannot run " + program.native()), row.own_status ? 0u : 1u)
          << by_script.err;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Programs, StartErrors, testing::ValuesIn(kStartRows),
                         [](const testing::TestParamInfo<StartRow>& info) { return std::string(info.param.name); });

// A limit under a millisecond, as a case may give, and a near miss: a zib that
// exits at once under a limit far above its run.
struct LimitRow {
  const char* name;
  std::chrono::nanoseconds limit;
  const char* fake_mode;
  bool launcher;
  int status;
  bool stopped;
};

void PrintTo(const LimitRow& row, std::ostream* os) { *os << row.name; }

class SubMillisecondLimit : public testing::TestWithParam<LimitRow> {};

// Run by sh, the script stops a zib that would otherwise hang at a limit under
// a millisecond, with SIGKILL's status and one line naming the limit, through
// the launcher and through timeout alike; a zib that exits first keeps its own
// status and gets no such line.
TEST_P(SubMillisecondLimit, RunByShStillStopsZib) {
  const LimitRow& row = GetParam();
  const SandboxHome scratch = make_unique_directory(temporary_directory());
  create_directory_tree(scratch.path() / "tmp");
  CliInvocation cli = cli_command(scratch.path() / "home");
  cli.arguments = {"live", "psyche-download", "A"};
  cli.environment["FAKE_ZIB_MODE"] = row.fake_mode;
  cli.time_limit = row.limit;
  const fs::path script = scratch.path() / "reproduce.sh";
  write_file(script, reproduce_script(scratch.path() / "home", {}, cli,
                                      row.launcher ? fs::path(launcher_file()) : scratch.path() / "no-launcher"));
  const Ran ran = run_script(script, scratch.path() / "tmp", Clock::now() + kSafetyBound);
  ASSERT_TRUE(ran.status.has_value()) << "the script did not end";
  EXPECT_EQ(*ran.status, row.status) << ran.err;
  EXPECT_EQ(lines_holding(ran.err, "time limit"), row.stopped ? 1u : 0u) << ran.err;
}

INSTANTIATE_TEST_SUITE_P(
    Limits, SubMillisecondLimit,
    testing::Values(LimitRow{"ThreeTenthsThroughTheLauncher", 300us, "hang", true, 128 + SIGKILL, true},
                    LimitRow{"ThreeTenthsThroughTimeout", 300us, "hang", false, 128 + SIGKILL, true},
                    LimitRow{"JustUnderThroughTheLauncher", 999'999ns, "hang", true, 128 + SIGKILL, true},
                    LimitRow{"JustUnderThroughTimeout", 999'999ns, "hang", false, 128 + SIGKILL, true},
                    LimitRow{"AboveTheRunThroughTheLauncher", 20s, "exit=4", true, 4, false},
                    LimitRow{"AboveTheRunThroughTimeout", 20s, "exit=4", false, 4, false}),
    [](const testing::TestParamInfo<LimitRow>& info) { return std::string(info.param.name); });

// A script run by sh as from a terminal: sh leads a session of its own whose
// controlling terminal is a pseudo-terminal, so its group is the terminal's
// foreground group, which a Control-C typed there signals from the kernel.
class AtATerminal {
 public:
  AtATerminal(const fs::path& script, const fs::path& tmp) {
    main_ = UniqueFd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!main_ || ::grantpt(main_.get()) != 0 || ::unlockpt(main_.get()) != 0 || ::ptsname(main_.get()) == nullptr) {
      return;
    }
    const std::string terminal = ::ptsname(main_.get());
    termios modes{};
    if (::tcgetattr(main_.get(), &modes) != 0) return;
    modes.c_lflag |= ISIG;
    modes.c_cc[VINTR] = '\x03';
    if (::tcsetattr(main_.get(), TCSANOW, &modes) != 0) return;

    CliInvocation sh;
    sh.program = "/bin/sh";
    sh.arguments = {script.native()};
    sh.environment["TMPDIR"] = tmp.native();
    const SpawnRequest request = spawn_request(sh);
    std::vector<char*> argv;
    for (const std::string& word : request.argv) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> environment;
    for (const std::string& entry : request.environment) environment.push_back(const_cast<char*>(entry.c_str()));
    environment.push_back(nullptr);
    Pipe out = make_pipe();
    Pipe err = make_pipe();
    const pid_t pid = ::fork();
    if (pid < 0) return;
    if (pid == 0) {
      // Only what is safe between fork and exec in a process with threads.
      ::setsid();
      const int tty = ::open(terminal.c_str(), O_RDWR);
      if (tty < 0 || ::ioctl(tty, TIOCSCTTY, 0) != 0) ::_exit(120);
      ::dup2(tty, 0);
      ::dup2(out.write_end.get(), 1);
      ::dup2(err.write_end.get(), 2);
      if (tty > 2) ::close(tty);
      struct sigaction by_default {};
      by_default.sa_handler = SIG_DFL;
      for (int s = 1; s < NSIG; ++s) ::sigaction(s, &by_default, nullptr);
      sigset_t none;
      ::sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      if (::chdir(tmp.c_str()) != 0) ::_exit(121);
      ::execve(argv[0], argv.data(), environment.data());
      ::_exit(122);
    }
    pid_ = pid;
    pidfd_ = open_pidfd(pid);
    out_ = std::move(out.read_end);
    err_ = std::move(err.read_end);
  }
  AtATerminal(const AtATerminal&) = delete;
  AtATerminal& operator=(const AtATerminal&) = delete;
  ~AtATerminal() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  bool started() const { return pid_ > 0 && pidfd_; }
  int pidfd() const { return pidfd_.get(); }

  // Control-C, typed.
  bool interrupt() const { return ::write(main_.get(), "\x03", 1) == 1; }

  // The script's status once it has ended and its output is read; none when
  // the safety bound passed first.
  std::optional<int> finish(std::string& out, std::string& err, Clock::time_point deadline) {
    const bool ended = read_to_end({{out_.get(), &out}, {err_.get(), &err}}, deadline) && exits_by(pidfd_.get(), deadline);
    if (!ended) ::kill(-pid_, SIGKILL);
    int status = 0;
    ::waitpid(std::exchange(pid_, -1), &status, 0);
    if (!ended) return std::nullopt;
    return shell_status(status);
  }

 private:
  UniqueFd main_;
  pid_t pid_ = -1;
  UniqueFd pidfd_;
  UniqueFd out_;
  UniqueFd err_;
};

// The first line that comes on fd, or "" when the script ended (or the
// safety bound passed) first.
std::string first_line(int fd, int script_pidfd, Clock::time_point deadline) {
  std::string line;
  while (!line.ends_with('\n')) {
    pollfd watched[2] = {{fd, POLLIN, 0}, {script_pidfd, POLLIN, 0}};
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return "";
    if (::poll(watched, 2, static_cast<int>(std::min<long long>(left, 60'000))) < 0 && errno != EINTR) return "";
    if (watched[0].revents != 0) {
      char chunk[64];
      const ssize_t got = ::read(fd, chunk, sizeof chunk);
      if (got > 0) line.append(chunk, static_cast<std::size_t>(got));
      continue;
    }
    if (watched[1].revents != 0) return "";
  }
  return line;
}

// A process that lives in the test's view only through its pidfd, taken while
// it surely runs; at the end, killed should it have outlived the run.
struct Watched {
  UniqueFd pidfd;
  ~Watched() {
    if (pidfd) kill_by_pidfd(pidfd.get());
  }
  bool gone(Clock::time_point deadline) const { return pidfd && exits_by(pidfd.get(), deadline); }
};

struct InterruptRow {
  const char* name;
  bool control_c;
  int status;
};

void PrintTo(const InterruptRow& row, std::ostream* os) { *os << row.name; }

class ControlC : public testing::TestWithParam<InterruptRow> {};

// zib writes a line, leaves a daemon in a session of its own, and waits. A
// Control-C typed at the script's terminal ends the run with the interrupt's
// status and one line saying so, and the script still shows the line zib
// wrote; zib and the daemon are gone. The near miss: zib let go exits with its
// own status, no interrupt is told, and the daemon ends with the run all the
// same.
TEST_P(ControlC, EndsTheRunAndStillShowsWhatZibWrote) {
  const InterruptRow& row = GetParam();
  const auto deadline = Clock::now() + kSafetyBound;
  const SandboxHome scratch = make_unique_directory(temporary_directory());
  create_directory_tree(scratch.path() / "tmp");
  const fs::path ready = scratch.path() / "ready";
  const fs::path go = scratch.path() / "go";
  ASSERT_EQ(::mkfifo(ready.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  // Held open for reading and writing: neither end's open waits, and no read
  // ever sees an end.
  const UniqueFd ready_fd(::open(ready.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  const UniqueFd go_fd(::open(go.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(ready_fd && go_fd);

  CliInvocation cli = cli_command(scratch.path() / "home", "/bin/sh");
  // Ids as the host names them: the run's PID namespace has ids of its own,
  // which $$ would give. The host's /proc, read by the shell's own builtin,
  // names the shell itself.
  cli.arguments = {"-c",
                   "printf 'zib says: started\\n'; read -r self _ </proc/self/stat; echo $self > \"$ZIB_PID_FILE\"; "
                   "setsid sh -c 'read -r self _ </proc/self/stat; echo $self > \"$READY_FIFO\"; exec sleep 600' "
                   "< /dev/null > /dev/null 2>&1 & "
                   "read line < \"$GO_FIFO\"; exit 5"};
  cli.environment["ZIB_PID_FILE"] = (scratch.path() / "zib-pid").native();
  cli.environment["READY_FIFO"] = ready.native();
  cli.environment["GO_FIFO"] = go.native();
  cli.time_limit = 600s;
  const fs::path script = scratch.path() / "reproduce.sh";
  write_file(script, reproduce_script(scratch.path() / "home", {}, cli));

  AtATerminal run(script, scratch.path() / "tmp");
  ASSERT_TRUE(run.started()) << "no pseudo-terminal, or no process, here";
  const std::string daemon_line = first_line(ready_fd.get(), run.pidfd(), deadline);
  Watched daemon;
  Watched zib;
  if (!daemon_line.empty()) {
    daemon.pidfd = open_pidfd(static_cast<pid_t>(std::stol(daemon_line)));
    zib.pidfd = open_pidfd(static_cast<pid_t>(std::stol(test_support::file_bytes(scratch.path() / "zib-pid"))));
    EXPECT_TRUE(daemon.pidfd && zib.pidfd) << "zib or its daemon gone before the run was to end";
    if (row.control_c) {
      EXPECT_TRUE(run.interrupt());
    } else {
      EXPECT_TRUE(write_all(go_fd.get(), "go\n"));
    }
  }
  std::string out;
  std::string err;
  const std::optional<int> status = run.finish(out, err, deadline);
  ASSERT_FALSE(daemon_line.empty()) << "the daemon never started; the script said:\n" << out << err;
  ASSERT_TRUE(status.has_value()) << "the script did not end:\n" << out << err;
  EXPECT_EQ(*status, row.status) << err;
  EXPECT_EQ(lines_holding(err, "interrupted"), row.control_c ? 1u : 0u) << err;
  EXPECT_NE(out.find("):\nzib says: started$\nzib's standard error ("), std::string::npos) << out;
  EXPECT_TRUE(zib.gone(deadline)) << "zib outlived the script";
  EXPECT_TRUE(daemon.gone(deadline)) << "the daemon outlived the script";
}

INSTANTIATE_TEST_SUITE_P(Runs, ControlC,
                         testing::Values(InterruptRow{"Typed", true, 128 + SIGINT},
                                         InterruptRow{"NotTyped", false, 5}),
                         [](const testing::TestParamInfo<InterruptRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace fdi
