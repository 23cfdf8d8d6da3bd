// What run_cli costs next to the bare system calls, round by round
// (interleaved_rounds.h), and how it holds against floods and late stops.
// Prints one line per figure with its target.
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench/interleaved_rounds.h"
#include "support/run/cli_invocation.h"
#include "support/run/run_cli.h"
#include "support/os/unique_fd.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using fdi::CliInvocation;
using fdi::CliOutcome;
using fdi::RunEnd;
namespace bench = fdi::bench;

constexpr std::uint64_t k64MiB = std::uint64_t{64} << 20;
constexpr std::uint64_t k1GiB = std::uint64_t{1} << 30;

CliInvocation command(std::string program, std::vector<std::string> arguments,
                      std::chrono::nanoseconds limit = 60s) {
  CliInvocation invocation;
  invocation.program = std::move(program);
  invocation.arguments = std::move(arguments);
  invocation.time_limit = limit;
  return invocation;
}

std::string both_streams_script(std::uint64_t bytes) {
  const std::string head = "head -c " + std::to_string(bytes) + " /dev/zero";
  return head + " & " + head + " >&2; wait";
}

pid_t spawn(const char* program, std::vector<const char*> argv, int in, int out, int err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in >= 0) posix_spawn_file_actions_adddup2(&actions, in, 0);
  if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, 1);
  if (err >= 0) posix_spawn_file_actions_adddup2(&actions, err, 2);
  argv.push_back(nullptr);
  pid_t pid = -1;
  posix_spawn(&pid, program, &actions, nullptr, const_cast<char**>(argv.data()), environ);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void reap(pid_t pid) {
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// kB of a "VmRSS:"-style line of /proc/self/status.
long status_kb(const std::string& key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  }
  return -1;
}

void peak_memory_of_a_flood() {
  const long before = status_kb("VmRSS:");
  // Resets the peak to the current size, so the peak below is this run's.
  std::ofstream("/proc/self/clear_refs") << "5";
  const CliOutcome outcome = fdi::run_cli(command("/bin/sh", {"-c", both_streams_script(k1GiB)}));
  const double above = static_cast<double>(status_kb("VmHWM:") - before) / 1024;
  const bool whole = outcome.stdout_bytes.size() + outcome.stdout_not_kept == k1GiB &&
                     outcome.stderr_bytes.size() + outcome.stderr_not_kept == k1GiB;
  bench::report(whole ? "peak RSS of a run given 1 GiB on each stream, above before"
                      : "peak RSS of a 1 GiB flood (SHORT READ: figure void)",
                bench::fixed(above, " MiB", 1), "<= 64 MiB", whole && above <= 64);
}

// Each run goes through a launcher of its own (support/launcher/), which
// starts the CLI in a PID namespace of the run's own where it may: what that
// adds to a run of /bin/true, against the bare start and wait of it (about
// 3 ms with the launcher alone, the namespace's first process costing up to
// 1 ms more), and what the namespace adds against the launcher alone.
void spawn_overhead() {
  const CliInvocation invocation = command("/bin/true", {});
  CliInvocation launcher_only = invocation;
  launcher_only.keeping = fdi::RunKeeping::subreaper;
  const std::string isolation = fdi::run_cli(invocation).isolation;
  const bench::RoundTimes times = bench::interleave(
      2000, [&] { fdi::run_cli(invocation); },
      [] { reap(spawn("/bin/true", {"/bin/true"}, -1, -1, -1)); });
  const double ratio = bench::median_ratio(times);
  std::vector<double> added;
  for (std::size_t i = 0; i < times.measured.size(); ++i) added.push_back(times.measured[i] - times.baseline[i]);
  const double added_ms = bench::median(added) * 1e3;
  bench::report("run_cli(/bin/true), through its launcher: time added to a bare posix_spawn + waitpid (2000 rounds)",
                bench::fixed(added_ms, " ms", 3), "<= 4 ms", added_ms <= 4);
  bench::note("  (ratio run_cli / bare; medians, ms)", bench::fixed(ratio, "x", 2) + "; " +
                                                         bench::fixed(bench::median(times.measured) * 1e3, "") + " / " +
                                                         bench::fixed(bench::median(times.baseline) * 1e3, ""));
  const bench::RoundTimes kept = bench::interleave(
      2000, [&] { fdi::run_cli(invocation); }, [&] { fdi::run_cli(launcher_only); });
  std::vector<double> namespace_added;
  for (std::size_t i = 0; i < kept.measured.size(); ++i) namespace_added.push_back(kept.measured[i] - kept.baseline[i]);
  const double namespace_ms = bench::median(namespace_added) * 1e3;
  bench::report("the same, kept as the system allows (" + isolation + "): time added to the launcher alone (2000 rounds)",
                bench::fixed(namespace_ms, " ms", 3), "<= 1 ms", namespace_ms <= 1);
}

int open_descriptors() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir) != nullptr) ++count;
    closedir(dir);
  }
  return count;
}

// Processes whose command line holds the word, this one aside.
int processes_with(const std::string& word) {
  int count = 0;
  if (DIR* proc = opendir("/proc")) {
    while (const dirent* entry = readdir(proc)) {
      if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
      std::ifstream cmdline(std::string("/proc/") + entry->d_name + "/cmdline", std::ios::binary);
      const std::string text((std::istreambuf_iterator<char>(cmdline)), {});
      if (text.find(word) != std::string::npos) ++count;
    }
    closedir(proc);
  }
  return count;
}

// A CLI that leaves 3000 sleepers, each in a session of its own, under a
// limit of 256 descriptors: the run's launcher adopts them all and ends them
// with the run, and the run leaves no descriptor behind.
void many_daemons() {
  rlimit previous{};
  getrlimit(RLIMIT_NOFILE, &previous);
  rlimit tight = previous;
  tight.rlim_cur = 256;
  setrlimit(RLIMIT_NOFILE, &tight);
  // A length no other process sleeps for marks these.
  const std::string marker = "3000.4242";
  const int descriptors = open_descriptors();
  const auto started = std::chrono::steady_clock::now();
  const CliOutcome outcome = fdi::run_cli(command(
      "/bin/sh",
      {"-c", "i=0; while [ $i -lt 3000 ]; do setsid sleep " + marker +
                 " </dev/null >/dev/null 2>&1 & i=$((i+1)); done; echo $i"},
      300s));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const int left = processes_with(marker);
  const int descriptors_after = open_descriptors();
  setrlimit(RLIMIT_NOFILE, &previous);
  const bool all_started = outcome.stdout_bytes == "3000\n";
  bench::report(all_started ? "3000 setsid sleepers left by a run, 256 descriptors: alive once it returns"
                            : "3000 setsid sleepers (NOT ALL STARTED: figure void)",
                std::to_string(left), "0", all_started && left == 0);
  bench::report("  the same: descriptors of this process after / before", std::to_string(descriptors_after) + " / " +
                std::to_string(descriptors), "equal", descriptors_after == descriptors);
  bench::note("  (the run took, s)", bench::fixed(seconds, ""));
}

// Two cats read the same streams from pipes as large as run_cli's and throw
// them away.
void cats_drain(const std::string& script) {
  fdi::Pipe out = fdi::make_pipe();
  fdi::Pipe err = fdi::make_pipe();
  fcntl(out.read_end.get(), F_SETPIPE_SZ, 1 << 20);
  fcntl(err.read_end.get(), F_SETPIPE_SZ, 1 << 20);
  const fdi::UniqueFd null(open("/dev/null", O_WRONLY | O_CLOEXEC));
  const pid_t writer = spawn("/bin/sh", {"/bin/sh", "-c", script.c_str()}, -1, out.write_end.get(), err.write_end.get());
  const pid_t cat1 = spawn("/bin/cat", {"/bin/cat"}, out.read_end.get(), null.get(), -1);
  const pid_t cat2 = spawn("/bin/cat", {"/bin/cat"}, err.read_end.get(), null.get(), -1);
  out = {};
  err = {};
  reap(writer);
  reap(cat1);
  reap(cat2);
}

void drain_throughput() {
  const std::string script = both_streams_script(k64MiB);
  const CliInvocation invocation = command("/bin/sh", {"-c", script});
  bool whole = true;
  const bench::RoundTimes times = bench::interleave(
      30,
      [&] {
        const CliOutcome outcome = fdi::run_cli(invocation);
        whole = whole && outcome.stdout_bytes.size() + outcome.stdout_not_kept == k64MiB &&
                outcome.stderr_bytes.size() + outcome.stderr_not_kept == k64MiB;
      },
      [&] { cats_drain(script); });
  // Same bytes on both sides: throughput ratio = baseline time / measured time.
  const double ratio = 1 / bench::median_ratio(times);
  bench::report(whole ? "drain 64 + 64 MiB: run_cli throughput / two cats' (30 rounds)"
                      : "drain 64 + 64 MiB (SHORT READ: figure void)",
                bench::fixed(ratio, "x"), ">= 1.0x", whole && ratio >= 1.0);
  bench::note("  (medians: run_cli / cats, ms)", bench::fixed(bench::median(times.measured) * 1e3, "") + " / " +
                                                     bench::fixed(bench::median(times.baseline) * 1e3, ""));
}

// Time from the deadline to run_cli's return: the run's duration counts from
// where its limit counts from. Round by round beside the same run kept by the
// launcher alone, whose figure is noted.
void late_stop(const char* label, const CliInvocation& invocation, RunEnd expected) {
  constexpr int kRounds = 200;
  CliInvocation launcher_only = invocation;
  launcher_only.keeping = fdi::RunKeeping::subreaper;
  std::vector<double> late;
  std::vector<double> late_alone;
  bool as_expected = true;
  for (int round = 0; round < kRounds; ++round) {
    for (const bool alone : {round % 2 == 0, round % 2 != 0}) {
      const CliOutcome outcome = fdi::run_cli(alone ? launcher_only : invocation);
      as_expected = as_expected && outcome.end == expected;
      (alone ? late_alone : late)
          .push_back(std::chrono::duration<double, std::milli>(outcome.duration - *invocation.time_limit).count());
    }
  }
  const double ms = bench::median(late);
  bench::report(as_expected ? label : std::string(label) + " (NOT STOPPED AS EXPECTED)", bench::fixed(ms, " ms"),
                "<= 1.5 ms", as_expected && ms <= 1.5);
  bench::note("  (the same, kept by the launcher alone)", bench::fixed(bench::median(late_alone), " ms"));
}

}  // namespace

int main() {
  // First, while this process is small: its peak is then the flood's.
  peak_memory_of_a_flood();
  spawn_overhead();
  many_daemons();
  drain_throughput();
  late_stop("deadline to return: child that never exits (median of 200)", command("/bin/sleep", {"30"}, 20ms),
            RunEnd::stopped_while_running);
  late_stop("deadline to return: pipes held by a background child (200)",
            command("/bin/sh", {"-c", "sleep 30 & exit 0"}, 20ms), RunEnd::stopped_after_exit);
}
