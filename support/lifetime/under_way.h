#pragma once

#include <sys/types.h>

#include <filesystem>
#include <mutex>
#include <shared_mutex>

#include "support/os/file_identity.h"

// What the suite has under way at any moment, kept so that an interrupt can
// end it: the runs' launchers and the homes that exist. Safe to use from every
// thread.
//
// What holds whatever the CLI does and however the suite ends, and why:
//
//  1. Each run of the CLI goes through a launcher of its own
//     (support/launcher/launcher.cpp), a child of the suite in a process group
//     of its own, which starts the CLI as the leader of another. The launcher
//     is the child subreaper of its run alone: every process the CLI leaves,
//     whatever group or session it moved to, is adopted there, reaped there as
//     it exits, and killed there when the run ends. So each run's orphans are
//     its own and end with it, however many runs are in flight; the suite
//     itself adopts nothing.
//  2. However the suite dies, SIGKILL included, each launcher hears of it
//     twice over: the kernel sends it SIGTERM when the suite thread that
//     started it dies (PR_SET_PDEATHSIG), and the run's control pipe, whose
//     other end only the suite holds, reaches its end. It then kills and
//     reaps everything below it, and exits. Nothing a run started outlives
//     the suite by more than those kills take.
//  3. A run ends by closing the control pipe and reaping its launcher, never
//     by killing the launcher: a killed launcher could not end what it
//     adopted, which init would inherit instead.
//  4. Locks are taken in one order: the gate (shared, by a fixture step), then
//     the members. An interrupt takes the gate whole, then the members, and
//     holds both until the process dies: from then on no step begins, and no
//     run registers, forgets or reaps a launcher, so the ids the interrupt
//     signals stay the launchers it means.
//  5. A launcher is started and registered with the members held throughout
//     (begin_child_start), so an interrupt sees it either registered or not
//     yet started. It is signalled and waited for through a pidfd, which
//     names it and no other even if the kernel reaps it (a parent that
//     ignores SIGCHLD); a run forgets its launcher (forget_child) before it
//     reaps it and closes that pidfd.
//  7. What the CLI does to its launcher: signals from anyone but the suite
//     are ignored, a stopped launcher is woken (SIGCONT) when its run ends
//     or an interrupt comes, and one that still does not end within 15 s is
//     killed, so a run ends in bounded time. A launcher killed by what it
//     runs (SIGKILL, which nothing can refuse) is an error of the run; the
//     CLI is then killed through a pidfd taken when it started, but what it
//     left has gone to init.
//  6. The homes are marked for the next suite (support/os/home_lock.h): a
//     suite that dies before removing them leaves them to the first suite to
//     make a home in the same directory.
namespace fdi {

// Held while a fixture starts a child or creates files: an interrupt waits for
// the steps under way, then lets none begin. Once an interrupt has begun it
// blocks until the process ends by the signal.
[[nodiscard]] std::shared_lock<std::shared_mutex> begin_fixture_step();

// A fixture step with the members held, for starting a launcher (rule 5).
struct ChildStart {
  std::shared_lock<std::shared_mutex> step;
  std::unique_lock<std::mutex> members;
};
[[nodiscard]] ChildStart begin_child_start();

// The launcher just started under start, with a pidfd its owner keeps open
// until after forget_child: told to end its run by an interrupt.
void register_child(const ChildStart& start, pid_t pid, int pidfd);
// Before the launcher is reaped: an interrupt no longer signals it.
void forget_child(pid_t pid) noexcept;

// Registration of a home, made within a fixture step so an interrupt cannot
// miss it; the identity finds it wherever the CLI renamed it. The interrupt
// removes its lock file (home_lock.h) too, when it is still that file.
void register_home(const std::filesystem::path& home, FileIdentity identity, const std::filesystem::path& lock,
                   FileIdentity lock_identity);
void forget_home(FileIdentity identity) noexcept;

// For an interrupt, in this order. The first waits for the fixture steps under
// way, then, for the rest of the process's life, lets no step, run or
// registration go on, and tells every registered launcher to end its run
// (SIGTERM). The second waits for those launchers to be done, reaping none
// (the runs own them), then removes every registered home.
void kill_everything_under_way() noexcept;
void remove_homes_once_nothing_runs() noexcept;

}  // namespace fdi
