#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "support/os/process_table.h"

namespace fdi {
namespace {

// The fields of /proc/<pid>/stat after the command name, read plainly: split
// at spaces after the last ')'. Field 3 (the state) is the first of them.
std::vector<std::string> fields_after_the_name(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string line(std::istreambuf_iterator<char>(in), {});
  std::istringstream rest(line.substr(line.rfind(')') + 1));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

// A child whose name holds spaces and parentheses, as a CLI may name itself,
// read by the table and by a plain split of the same file: every field the
// entry keeps is the one the kernel documents (state 3, parent 4, group 5,
// start time 22), none taken from beside it.
TEST(ReadProcessEntry, TakesEachFieldFromItsPlace) {
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::prctl(PR_SET_NAME, "a) b (c) 1 2", 0, 0, 0);
    ::setpgid(0, 0);
    (void)!::write(ready[1], "r", 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  // Stopped, its state holds still between the two reads.
  ::kill(child, SIGSTOP);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);

  ProcessEntry entry;
  const bool read = read_process_entry(child, entry);
  const std::vector<std::string> fields = fields_after_the_name(child);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(read);
  ASSERT_GE(fields.size(), 20u);
  EXPECT_EQ(entry.pid, child);
  EXPECT_EQ(std::string(1, entry.state), fields[0]);
  EXPECT_EQ(entry.state, 'T');
  EXPECT_EQ(std::to_string(entry.parent), fields[1]);
  EXPECT_EQ(entry.parent, ::getpid());
  EXPECT_EQ(std::to_string(entry.group), fields[2]);
  EXPECT_EQ(entry.group, child);
  EXPECT_EQ(std::to_string(entry.start_ticks), fields[19]);
  EXPECT_NE(entry.start_ticks, 0u);
}

}  // namespace
}  // namespace fdi
