#pragma once

#include <sys/types.h>

#include <filesystem>
#include <shared_mutex>
#include <utility>

#include "support/os/file_identity.h"

// What the suite has under way at any moment, kept so that an interrupt can
// end it: the runs in flight, the children they run (each the leader of its
// own process group) and the homes that exist. Safe to use from every thread.
namespace fdi {

// Held while a fixture starts a child or creates files: an interrupt waits for
// the steps under way, then lets none begin. Once an interrupt has begun it
// blocks until the process ends by the signal.
[[nodiscard]] std::shared_lock<std::shared_mutex> begin_fixture_step();

// Held by a run from before its child starts until after the child is reaped.
// The orphans the suite adopts cannot be told apart by run, so they are killed
// and reaped when the last run in flight ends (end_adopted_processes), never
// while another run may still own a child. Move-only.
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

// Registration, made within a fixture step so an interrupt cannot miss it. A
// home's identity finds it wherever the CLI renamed it.
void register_child(pid_t pid);
void forget_child(pid_t pid) noexcept;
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
