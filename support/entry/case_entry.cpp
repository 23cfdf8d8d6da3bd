// What each CTest entry of a case runs: the suite binary for that one case,
// with CTest told the verdict by an exit status that nothing the case prints
// can change.
//
//   case_entry [--limit-ms=N --grace-ms=M] SUITE ARGS...
//
// Why it exists: a GoogleTest binary exits 0 both for a case that passed and
// for one that was skipped, and CTest's usual way to tell them apart is a
// pattern over the output, which holds zib's bytes in a failing case's
// message. So the verdict is read from the case's own report instead, which
// GoogleTest writes with every value escaped, and a skip is told to CTest as
// kSkipStatus (the entries' SKIP_RETURN_CODE).
//
// What it does, in order:
// - hands the suite its environment less every variable GoogleTest reads to
//   choose, repeat, shuffle, shard or stop its tests, or to write files of
//   its own (GTEST_*, Bazel's TESTBRIDGE_* and its report and exit files), so
//   that the entry runs its one case exactly once whatever the environment
//   holds; the listing of the cases (--gtest_list_tests) gets the same;
// - removes the case's report (--gtest_output=xml:FILE) before the run, and
//   writes FILE's record (FILE less ".xml", then ".entry") saying the run is
//   under way, then, after it, how it ended: a missing report is never an
//   earlier run's, and a run that CTest ended (its timeout) leaves its record
//   saying so;
// - passes the suite's exit status on, and dies by the suite's signal.
//
// With a limit, the suite is sent SIGTERM (and SIGCONT, should zib have
// stopped it) once it has run that long, and the entry fails saying so: set
// below CTest's timeout, it lets the suite clean up (end what zib left,
// remove its homes) before CTest kills the entry and every process under it
// outright. A suite still there after the grace is killed, with its group.
//
// The suite leads a process group of its own, so that an interrupt sent to
// ctest's group reaches it once, from here. Should this process die alone,
// the suite is told (SIGTERM) and cleans up as it does on an interrupt.
//
// Single-threaded.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "support/entry/report_verdict.h"

extern char** environ;

namespace {

using fdi::entry::Verdict;

// Automake's status for a skipped test; the entries' SKIP_RETURN_CODE.
constexpr int kSkipStatus = 77;

constexpr std::string_view kOutputFlag = "--gtest_output=xml:";
constexpr std::string_view kFilterFlag = "--gtest_filter=";

bool read_by_googletest(std::string_view entry) {
  const std::string_view name = entry.substr(0, entry.find('='));
  if (name.starts_with("GTEST_") || name.starts_with("TESTBRIDGE_")) return true;
  for (const std::string_view bazel : {"XML_OUTPUT_FILE", "TEST_PREMATURE_EXIT_FILE"}) {
    if (name == bazel) return true;
  }
  return false;
}

std::vector<char*> suite_environment() {
  std::vector<char*> kept;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!read_by_googletest(*entry)) kept.push_back(*entry);
  }
  kept.push_back(nullptr);
  return kept;
}

// The value of the last argument that starts with the flag: GoogleTest takes
// the last one given.
std::string last_flag(int argc, char** argv, std::string_view flag) {
  std::string value;
  for (int i = 0; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument.starts_with(flag)) value = argument.substr(flag.size());
  }
  return value;
}

void say(const std::string& text) {
  const std::string line = "case_entry: " + text + "\n";
  if (::write(STDERR_FILENO, line.data(), line.size()) < 0) {
    // Nothing else can be said.
  }
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Written whole or not at all: a reader never meets half a record.
bool write_record(const std::string& path, const std::string& text) {
  const std::string partial = path + ".partial";
  const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  const bool written = write_all(fd, text);
  return (::close(fd) == 0 && written && ::rename(partial.c_str(), path.c_str()) == 0) ||
         (::unlink(partial.c_str()), false);
}

// The directories down to the file, as GoogleTest makes them for its report.
void make_parents(const std::string& file) {
  for (std::size_t slash = file.find('/', 1); slash != std::string::npos; slash = file.find('/', slash + 1)) {
    ::mkdir(file.substr(0, slash).c_str(), 0755);
  }
}

// One line a field: a newline in a value (a report's path may hold one)
// becomes a space, so no value can add a field of its own.
std::string record_text(std::string_view state, std::string_view how) {
  std::string text = "state=";
  text += state;
  text += "\n";
  if (!how.empty()) {
    text += "suite=";
    for (const char c : how) text += c == '\n' ? ' ' : c;
    text += "\n";
  }
  return text;
}

// The record set, or said on stderr that it could not be.
void set_record(const std::string& path, std::string_view state, std::string_view how) {
  if (!write_record(path, record_text(state, how))) say("cannot write " + path + ": " + ::strerror(errno));
}

std::string status_text(int status) {
  if (status == -1) return "lost: it could not be waited for";
  if (WIFEXITED(status)) return "exited " + std::to_string(WEXITSTATUS(status));
  const int signal = WTERMSIG(status);
  const char* name = ::sigabbrev_np(signal);
  return "killed by signal " + std::to_string(signal) + (name != nullptr ? std::string(" (SIG") + name + ")" : "");
}

const sigset_t& passed_on_signals() {
  static const sigset_t set = [] {
    sigset_t s;
    sigemptyset(&s);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&s, signal);
    return s;
  }();
  return set;
}

[[noreturn]] void run_suite(char** argv, char** environment, const sigset_t& mask, pid_t entry) {
  ::setpgid(0, 0);
  // Told of this process's death: a suite whose entry was killed ends too,
  // cleaning up as it does on an interrupt. An entry that died before the
  // request took is seen here.
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != entry) ::_exit(127);
  ::sigprocmask(SIG_SETMASK, &mask, nullptr);
  ::execve(argv[0], argv, environment);
  say(std::string("cannot run ") + argv[0] + ": " + ::strerror(errno));
  ::_exit(127);
}

long long now_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

struct SuiteEnd {
  int status = -1;       // its wait status, -1 when it could not be waited for
  bool stopped = false;  // sent SIGTERM at the limit
  bool killed = false;   // and SIGKILL after the grace
};

struct Limits {
  long long limit_ms = 0;  // 0: none
  long long grace_ms = 0;
};

// The interrupts this process was started with ignored (nohup, a shell's
// background job): they are not the suite's either.
sigset_t ignored_at_start() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction action {};
    if (::sigaction(signal, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) sigaddset(&set, signal);
  }
  return set;
}

// How the suite ended; an interrupt this process gets is the suite's too.
// `stopping` is called once, when the limit passes.
template <typename Stopping>
SuiteEnd wait_for_suite(pid_t suite, Limits limits, Stopping&& stopping) {
  const sigset_t ignored = ignored_at_start();
  SuiteEnd end;
  long long deadline = now_ms() + limits.limit_ms;
  for (;;) {
    siginfo_t info{};
    int got;
    if (limits.limit_ms > 0 && !end.killed) {
      const long long left = std::max(deadline - now_ms(), 0LL);
      const timespec wait{static_cast<time_t>(left / 1000), static_cast<long>(left % 1000) * 1'000'000};
      got = ::sigtimedwait(&passed_on_signals(), &info, &wait);
      if (got < 0 && errno == EAGAIN) {
        if (!end.stopped) {
          end.stopped = true;
          stopping();
          ::kill(suite, SIGTERM);
          ::kill(suite, SIGCONT);
          deadline = now_ms() + limits.grace_ms;
        } else {
          end.killed = true;
          ::kill(-suite, SIGKILL);
          ::kill(suite, SIGKILL);
        }
        continue;
      }
    } else {
      got = ::sigwaitinfo(&passed_on_signals(), &info);
    }
    if (got < 0) continue;
    if (info.si_signo != SIGCHLD) {
      if (!sigismember(&ignored, info.si_signo)) ::kill(suite, info.si_signo);
      continue;
    }
    const pid_t ended = ::waitpid(suite, &end.status, WNOHANG);
    if (ended == suite) return end;
    if (ended < 0 && errno != EINTR) {
      end.status = -1;
      return end;
    }
  }
}

// The value of a leading --name=N, taken off the arguments; 0 when it is not
// there, -1 when it is no whole number of milliseconds up to a day.
long long take_milliseconds(int& argc, char**& argv, std::string_view flag) {
  if (argc < 2 || !std::string_view(argv[1]).starts_with(flag)) return 0;
  const std::string_view digits = std::string_view(argv[1]).substr(flag.size());
  long long value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size() || value < 0 || value > 86'400'000) return -1;
  --argc;
  ++argv;
  return value;
}

[[noreturn]] void die_like(int status) {
  if (status == -1) ::_exit(1);
  if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status) == kSkipStatus ? 1 : WEXITSTATUS(status));
  // No core of this process: the suite's own, if any, is the one that counts.
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  const int signal = WTERMSIG(status);
  ::signal(signal, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal);
  ::_exit(128 + signal);
}

}  // namespace

int main(int argc, char** argv) {
  // Left ignored by whoever started this, SIGCHLD would never come, and the
  // suite would inherit the setting.
  ::signal(SIGCHLD, SIG_DFL);
  // Not to be traced or looked into by what the suite runs, which has the
  // same user: its record is CTest's verdict.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  Limits limits;
  limits.limit_ms = take_milliseconds(argc, argv, "--limit-ms=");
  limits.grace_ms = take_milliseconds(argc, argv, "--grace-ms=");
  if (argc < 2 || limits.limit_ms < 0 || limits.grace_ms < 0) {
    say("usage: case_entry [--limit-ms=N --grace-ms=M] SUITE ARGS...");
    return 2;
  }
  std::vector<char*> environment = suite_environment();
  const std::string report = last_flag(argc - 2, argv + 2, kOutputFlag);
  if (report.empty()) {
    // A listing, or a run without a report: nothing to decide.
    ::execve(argv[1], argv + 1, environment.data());
    say(std::string("cannot run ") + argv[1] + ": " + ::strerror(errno));
    return 127;
  }
  const std::string record = (report.ends_with(".xml") ? report.substr(0, report.size() - 4) : report) + ".entry";
  // The record first: from here on, neither the last run's record nor its
  // report can stand for this run.
  make_parents(record);
  if (!write_record(record, record_text("running", ""))) {
    say("cannot write " + record + ": " + ::strerror(errno));
    // Neither may stand for this run (a full disk still lets files go).
    ::unlink(record.c_str());
    ::unlink(report.c_str());
    return 1;
  }
  if (::unlink(report.c_str()) != 0 && errno != ENOENT) {
    const std::string why = "cannot remove the last run's report " + report + ": " + ::strerror(errno);
    say(why);
    set_record(record, "failed", "not started: " + why);
    return 1;
  }

  sigset_t before;
  ::sigprocmask(SIG_BLOCK, &passed_on_signals(), &before);
  const pid_t entry = ::getpid();
  const pid_t suite = ::fork();
  if (suite < 0) {
    say(std::string("cannot start the suite: ") + ::strerror(errno));
    set_record(record, "failed", "not started");
    return 1;
  }
  if (suite == 0) run_suite(argv + 1, environment.data(), before, entry);
  ::setpgid(suite, suite);  // as the suite does, whichever comes first
  const std::string stopped_words = "stopped at the entry's limit of " + std::to_string(limits.limit_ms) + " ms";
  // Said at once: CTest may kill this process before the suite is done.
  const SuiteEnd end = wait_for_suite(suite, limits, [&] { set_record(record, "failed", stopped_words); });
  const int status = end.status;

  const std::string status_words = status_text(status);
  if (end.stopped) {
    const std::string words = stopped_words + (end.killed ? ", then killed after its grace of " +
                                                                std::to_string(limits.grace_ms) + " ms"
                                                          : ", then " + status_words);
    say("the suite was " + words);
    set_record(record, "failed", words);
    return 1;
  }
  if (status != 0) {
    set_record(record, "failed", status_words);
    die_like(status);
  }
  const Verdict verdict = fdi::entry::report_verdict(report, last_flag(argc - 2, argv + 2, kFilterFlag));
  if (!verdict.problem.empty()) say(verdict.problem);
  set_record(record, fdi::entry::state_text(verdict.state),
             verdict.problem.empty() ? status_words : status_words + "; " + verdict.problem);
  switch (verdict.state) {
    case fdi::entry::State::passed: return 0;
    case fdi::entry::State::skipped: return kSkipStatus;
    case fdi::entry::State::failed: return 1;
  }
  return 1;
}
