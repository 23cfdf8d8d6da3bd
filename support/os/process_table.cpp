#include "support/os/process_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <string_view>

#include "support/os/unique_fd.h"

namespace fdi {
namespace {

// "pid (comm) state ppid pgrp ...": comm may hold spaces and parentheses, so
// the fields are read after the last ')'.
bool parse_stat(std::string_view line, ProcessEntry& entry) {
  const auto close = line.rfind(')');
  if (close == std::string_view::npos || close + 4 > line.size()) return false;
  entry.state = line[close + 2];
  const char* field = line.data() + close + 4;
  const char* const end = line.data() + line.size();
  const auto parent = std::from_chars(field, end, entry.parent);
  if (parent.ec != std::errc() || parent.ptr == end) return false;
  const auto group = std::from_chars(parent.ptr + 1, end, entry.group);
  if (group.ec != std::errc()) return false;
  // The start time is the 22nd field; the group was the 5th.
  const char* at = group.ptr;
  for (int skipped = 0; skipped < 17 && at != end; ++at) {
    if (*at == ' ') ++skipped;
  }
  std::from_chars(at, end, entry.start_ticks);  // left 0 when the line was cut short
  return true;
}

}  // namespace

bool read_process_entry(pid_t pid, ProcessEntry& entry) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  // comm is at most 64 bytes; the fields we want follow it closely.
  char line[512];
  const ssize_t size = ::read(fd.get(), line, sizeof line);
  if (size <= 0) return false;
  entry.pid = pid;
  return parse_stat(std::string_view(line, static_cast<std::size_t>(size)), entry);
}

std::vector<ProcessEntry> process_table() {
  std::vector<ProcessEntry> table;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return table;
  while (const dirent* entry = ::readdir(proc)) {
    pid_t pid = 0;
    const std::string_view name = entry->d_name;
    const auto parsed = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (parsed.ec != std::errc() || parsed.ptr != name.data() + name.size()) continue;
    ProcessEntry process;
    if (read_process_entry(pid, process)) table.push_back(process);  // gone meanwhile otherwise
  }
  ::closedir(proc);
  return table;
}

}  // namespace fdi
