#include "tests/process_table.h"

#include <sys/prctl.h>

#include <algorithm>
#include <thread>

#include "support/os/adopted_processes.h"

namespace fdi::test_support {
namespace {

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

void leave_orphans_to_init() {
  // Taken first, so that no later run takes it again.
  fdi::adopt_orphans();
  ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
}

}  // namespace fdi::test_support
