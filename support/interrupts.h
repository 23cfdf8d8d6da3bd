#pragma once

#include <sys/types.h>

#include <filesystem>
#include <shared_mutex>
#include <source_location>

// What the suite has under way at any moment, kept so that an interrupt can
// end it: the children it runs (each the leader of its own process group) and
// the homes that exist. Safe to use from every thread.
namespace fdi {

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread, and so in every
// thread it starts from then on, and starts a thread of their own. On the
// first of them it lets no new fixture step begin, kills the process group of
// every registered child, reaps the children, removes every registered home,
// and ends the process by that same signal. A second signal during that ends
// the process at once. A signal ignored when this is called stays ignored.
// Call at the top of main, before any other thread exists.
void handle_interrupts();

// Returns at once unless an interrupt has begun, and then never: the process
// ends by the signal. For the end of main, so that a suite whose cases have
// all finished cannot exit normally while an interrupt cleans up.
void wait_out_interrupt();

// Held while a fixture starts a child or creates files: an interrupt waits for
// the steps under way, then lets none begin. Throws CaseFailure once an
// interrupt has begun.
[[nodiscard]] std::shared_lock<std::shared_mutex> begin_fixture_step(
    std::source_location where = std::source_location::current());

// Registration, made within a fixture step so an interrupt cannot miss it.
void register_child(pid_t pid);
void forget_child(pid_t pid) noexcept;
void register_home(const std::filesystem::path& home);
void forget_home(const std::filesystem::path& home) noexcept;

}  // namespace fdi
