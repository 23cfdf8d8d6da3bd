#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "support/os/file_identity.h"

// What the suite has under way at any moment, kept so that an interrupt can
// end it and so that the orphans the suite adopts are reaped and killed: the
// runs in flight, the children they run (each the leader of its own process
// group) and the homes that exist. Safe to use from every thread.
//
// The rules the runs, the children, the sweeps of adopted processes and the
// interrupt rest on, and why:
//
//  1. Locks are taken in one order: the gate (shared, by a fixture step), then
//     the members. An interrupt takes the gate whole, then the members, and
//     holds both until the process dies: from then on no step begins, and no
//     run registers, forgets or reaps a child, so the ids the interrupt kills
//     by stay the processes it means. A run's loop only ever tries the
//     members, so it never waits for a sweep or an interrupt.
//  2. The suite starts its children through runs alone (spawn_child). As a
//     child subreaper it adopts every orphan below it, and a child that no run
//     registered is taken for one of them: reaped as soon as it exits, killed
//     when the last run in flight ends.
//  3. A child is started and registered with the members held throughout
//     (begin_child_start): a sweep, which holds them too, sees each child of
//     the suite either registered or not yet started, never in between. A
//     registered child is spared by every sweep until its run has reaped it.
//  4. A run forgets its child (forget_child) before it reaps it, and says it
//     reaped it (child_reaped) after. Unreaped, even as a zombie, a child pins
//     its id, so the interrupt's kill of its group by that id reaches nobody
//     else; once reaped the id may be anyone's. Until child_reaped it stays
//     spared, or a sweep could reap it first and rob the run of its status.
//  5. In run_cli the RunInFlight is declared before the pipes and the pipes
//     before the ChildProcess: on every way out the child is killed and
//     reaped first, the pipes close next, and the run stops counting last, so
//     the sweep at the end of the last run never meets a run's child.
//  6. Orphans cannot be told apart by run. While runs are in flight the ones
//     that have exited are reaped within moments, by whichever run's loop
//     comes first (reap_exited_orphans); the live ones are killed only when
//     the last run in flight ends, never while a run may still need them.
//  7. The kernel lists a process's children per thread in /proc, and a list
//     may skip an entry while it changes; the orphans a kill makes are
//     adopted only as their parents die. So a sweep that kills goes on, pass
//     after pass, until a pass meets no new child and nothing it signalled is
//     still alive (sweep_children), and every process is signalled and reaped
//     through a pidfd opened while it was a child of ours.
namespace fdi {

// Held while a fixture starts a child or creates files: an interrupt waits for
// the steps under way, then lets none begin. Once an interrupt has begun it
// blocks until the process ends by the signal.
[[nodiscard]] std::shared_lock<std::shared_mutex> begin_fixture_step();

// Held by a run from before its child starts until after the child is reaped.
// When the last run in flight ends, every adopted process is killed and
// reaped (rule 6). Move-only.
class RunInFlight {
 public:
  RunInFlight(RunInFlight&& other) noexcept : counted_(std::exchange(other.counted_, false)) {}
  RunInFlight& operator=(RunInFlight&&) = delete;
  RunInFlight(const RunInFlight&) = delete;
  RunInFlight& operator=(const RunInFlight&) = delete;
  ~RunInFlight();

 private:
  friend RunInFlight begin_run();
  RunInFlight() noexcept = default;
  bool counted_ = true;
};

// Counts a run in flight; the first call makes the suite a child subreaper.
[[nodiscard]] RunInFlight begin_run();

// How long a run's loop may go without calling reap_exited_orphans.
inline constexpr std::chrono::milliseconds kOrphanReapPeriod{10};

// Reaps the adopted processes that have exited, sparing the runs' children:
// at most one run does it a period, and a run that finds the members taken
// leaves it for the next time. Returns when the calling run is to call again:
// sooner while orphans keep exiting. With none to reap it costs one system
// call.
std::chrono::steady_clock::time_point reap_exited_orphans(std::chrono::steady_clock::time_point now) noexcept;

// A fixture step with the members held, for starting a child (rule 3).
struct ChildStart {
  std::shared_lock<std::shared_mutex> step;
  std::unique_lock<std::mutex> members;
};
[[nodiscard]] ChildStart begin_child_start();

// The child just started under start: killed with its group by an interrupt,
// spared by sweeps.
void register_child(const ChildStart& start, pid_t pid);
// Before the child is reaped: an interrupt no longer kills by its id.
void forget_child(pid_t pid) noexcept;
// After the child is reaped, or found unreapable: sweeps no longer spare it.
void child_reaped(pid_t pid) noexcept;

// Registration of a home, made within a fixture step so an interrupt cannot
// miss it; the identity finds it wherever the CLI renamed it.
void register_home(const std::filesystem::path& home, FileIdentity identity);
void forget_home(FileIdentity identity) noexcept;

// For an interrupt, in this order. The first waits for the fixture steps under
// way, then, for the rest of the process's life, lets no step, run or
// registration go on, and kills the process group of every registered child
// and every live process below the suite (the orphans it adopted included).
// The second waits for those processes to die, reaping none (the runs own
// their children), then removes every registered home.
void kill_everything_under_way() noexcept;
void remove_homes_once_nothing_runs() noexcept;

}  // namespace fdi
