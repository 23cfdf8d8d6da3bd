#include "tests/process_table.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace fdi::test_support {
namespace {

bool read_entry(const std::filesystem::path& dir, ProcessEntry& entry) {
  std::ifstream stat(dir / "stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // pid (comm) state ppid pgrp ...: comm may hold spaces and parentheses, so
  // the fields are read after the last ')'.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(line.substr(close + 1));
  entry.pid = static_cast<pid_t>(std::stol(line));
  return static_cast<bool>(rest >> entry.state >> entry.parent >> entry.group);
}

template <typename Pick>
std::vector<pid_t> running_after_grace(std::chrono::milliseconds grace, Pick pick) {
  const auto give_up = std::chrono::steady_clock::now() + grace;
  for (;;) {
    std::vector<pid_t> running;
    for (const ProcessEntry& entry : process_table()) {
      if (entry.state != 'Z' && pick(entry)) running.push_back(entry.pid);
    }
    if (running.empty() || std::chrono::steady_clock::now() >= give_up) return running;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

std::vector<ProcessEntry> process_table() {
  std::vector<ProcessEntry> table;
  std::error_code error;
  for (const auto& dir : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = dir.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    ProcessEntry entry;
    if (read_entry(dir.path(), entry)) table.push_back(entry);  // gone meanwhile otherwise
  }
  return table;
}

std::vector<pid_t> group_survivors(pid_t group, std::chrono::milliseconds grace) {
  return running_after_grace(grace, [group](const ProcessEntry& entry) { return entry.group == group; });
}

bool still_running(pid_t pid, std::chrono::milliseconds grace) {
  return !running_after_grace(grace, [pid](const ProcessEntry& entry) { return entry.pid == pid; }).empty();
}

}  // namespace fdi::test_support
