#include "tests/process_table.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>


namespace fdi::test_support {
namespace {

// Now, in the clock ticks since boot that /proc gives start times in.
unsigned long long boot_ticks_now() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  const auto ticks_per_second = static_cast<unsigned long long>(::sysconf(_SC_CLK_TCK));
  return static_cast<unsigned long long>(now.tv_sec) * ticks_per_second +
         static_cast<unsigned long long>(now.tv_nsec) * ticks_per_second / 1'000'000'000ull;
}

// A process that started after the question was asked is a stranger that was
// given a freed id (ids are reused quickly on a busy machine with a small
// pid_max), never the one asked about.
template <typename Pick>
std::vector<pid_t> running_after_grace(std::chrono::milliseconds grace, Pick pick) {
  const unsigned long long asked = boot_ticks_now();
  const auto give_up = std::chrono::steady_clock::now() + grace;
  for (;;) {
    std::vector<pid_t> running;
    for (const ProcessEntry& entry : process_table()) {
      if (entry.state != 'Z' && entry.start_ticks <= asked && pick(entry)) running.push_back(entry.pid);
    }
    if (running.empty() || std::chrono::steady_clock::now() >= give_up) return running;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

std::vector<pid_t> group_survivors(pid_t group, std::chrono::milliseconds grace) {
  return running_after_grace(grace, [group](const ProcessEntry& entry) { return entry.group == group; });
}

bool still_running(pid_t pid, std::chrono::milliseconds grace) {
  return !running_after_grace(grace, [pid](const ProcessEntry& entry) { return entry.pid == pid; }).empty();
}

std::vector<pid_t> survivors(const std::vector<pid_t>& pids, std::chrono::milliseconds grace) {
  return running_after_grace(grace, [&pids](const ProcessEntry& entry) {
    return std::find(pids.begin(), pids.end(), entry.pid) != pids.end();
  });
}

namespace {

// The children of a process, from each of its threads' lists.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> children;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    std::ifstream list(task.path() / "children");
    for (pid_t child = 0; list >> child;) children.push_back(child);
  }
  return children;
}

bool is_zombie(pid_t pid) {
  ProcessEntry entry;
  return fdi::read_process_entry(pid, entry) && entry.state == 'Z';
}

}  // namespace

std::size_t zombies_below() {
  std::size_t zombies = 0;
  for (const pid_t child : children_of(::getpid())) {
    if (is_zombie(child)) ++zombies;
    for (const pid_t grandchild : children_of(child)) {
      if (is_zombie(grandchild)) ++zombies;
    }
  }
  return zombies;
}

ZombieWatch::ZombieWatch()
    : counter_([this](std::stop_token stop) {
        while (!stop.stop_requested()) {
          const std::size_t now = zombies_below();
          if (now > most_) most_ = now;
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }) {}

std::size_t ZombieWatch::most() {
  if (counter_.joinable()) {
    counter_.request_stop();
    counter_.join();
  }
  return most_;
}

}  // namespace fdi::test_support
