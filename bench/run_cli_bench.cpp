// Costs of running a child through run_cli, each next to a bare baseline
// measured in the same run (bench/ratios.py prints the ratios).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/child_process.h"
#include "support/cli_invocation.h"
#include "support/unique_fd.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using fdi::CliInvocation;

CliInvocation command(std::string program, std::vector<std::string> arguments = {},
                      std::optional<std::chrono::nanoseconds> limit = std::chrono::seconds(60)) {
  CliInvocation invocation;
  invocation.program = std::move(program);
  invocation.arguments = std::move(arguments);
  invocation.time_limit = limit;
  return invocation;
}

// posix_spawn and waitpid, nothing else: the floor for starting /bin/true.
void BM_BareSpawnTrue(benchmark::State& state) {
  char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
  for (auto _ : state) {
    pid_t pid;
    if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) state.SkipWithError("spawn");
    int status;
    waitpid(pid, &status, 0);
  }
}
BENCHMARK(BM_BareSpawnTrue)->UseRealTime();

void BM_RunCliTrue(benchmark::State& state) {
  const CliInvocation invocation = command("/bin/true");
  for (auto _ : state) benchmark::DoNotOptimize(fdi::run_cli(invocation));
}
BENCHMARK(BM_RunCliTrue)->UseRealTime();

// How long after the deadline the timed wait that run_cli uses returns for a
// child that never exits (the child is then killed and reaped; the figure is
// the time from the deadline until the child is gone).
void BM_PidfdWaitOvershoot(benchmark::State& state) {
  const fdi::UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  fdi::SpawnRequest request;
  request.program = "/bin/sleep";
  request.argv = {"/bin/sleep", "30"};
  request.stdin_fd = request.stdout_fd = request.stderr_fd = null.get();
  for (auto _ : state) {
    fdi::ChildProcess child = fdi::spawn_child(request);
    const auto deadline = std::chrono::steady_clock::now() + 25ms;
    if (!child.wait_until(deadline)) {
      child.kill();
      child.wait();
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - deadline).count());
  }
}
BENCHMARK(BM_PidfdWaitOvershoot)->UseManualTime()->Iterations(40)->Repetitions(3);

// The same wait done by polling waitpid every 10 ms, the usual alternative to
// a pidfd: it overshoots by up to the polling period.
void BM_PollingWaitOvershoot(benchmark::State& state) {
  char* argv[] = {const_cast<char*>("/bin/sleep"), const_cast<char*>("30"), nullptr};
  for (auto _ : state) {
    pid_t pid;
    posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, argv, environ);
    const auto deadline = std::chrono::steady_clock::now() + 25ms;
    int status;
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - deadline).count());
  }
}
BENCHMARK(BM_PollingWaitOvershoot)->UseManualTime()->Iterations(40)->Repetitions(3);

// End to end: how long past its limit run_cli returns, spawn, readers and
// reaping included.
void BM_RunCliPastLimit(benchmark::State& state) {
  const auto limit = 25ms;
  const CliInvocation invocation = command("/bin/sleep", {"30"}, limit);
  for (auto _ : state) {
    const auto started = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(fdi::run_cli(invocation));
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - started - limit).count());
  }
}
BENCHMARK(BM_RunCliPastLimit)->UseManualTime()->Iterations(40)->Repetitions(3);

constexpr const char* k64MiBEach =
    "head -c 67108864 /dev/zero & head -c 67108864 /dev/zero >&2; wait";

// 64 MiB on each output stream at once, drained by run_cli.
void BM_RunCliDrain64MiBEach(benchmark::State& state) {
  const CliInvocation invocation = command("/bin/sh", {"-c", k64MiBEach});
  for (auto _ : state) {
    const fdi::CliOutcome outcome = fdi::run_cli(invocation);
    if (outcome.stdout_bytes.size() != 67108864 || outcome.stderr_bytes.size() != 67108864) {
      state.SkipWithError("short read");
    }
  }
  state.SetBytesProcessed(state.iterations() * 2 * 67108864);
}
BENCHMARK(BM_RunCliDrain64MiBEach)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same bytes through two pipes into cat, which throws them away.
void BM_CatDrain64MiBEach(benchmark::State& state) {
  const std::string script = "(head -c 67108864 /dev/zero | cat >/dev/null) & "
                             "(head -c 67108864 /dev/zero | cat >/dev/null); wait";
  char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), const_cast<char*>(script.c_str()), nullptr};
  for (auto _ : state) {
    pid_t pid;
    posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ);
    int status;
    waitpid(pid, &status, 0);
  }
  state.SetBytesProcessed(state.iterations() * 2 * 67108864);
}
BENCHMARK(BM_CatDrain64MiBEach)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
