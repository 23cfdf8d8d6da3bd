// What a failing case's home held, as its report lists it: every kind of
// entry, no link followed, names that are not UTF-8, and the bound.
#include "support/os/tree_listing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "support/home/file_system.h"
#include "support/home/sandbox_home.h"
#include "support/os/unique_fd.h"

namespace fdi {
namespace {

namespace fs = std::filesystem;

struct ListingCase {
  const char* name;
  void (*make)(const fs::path& home);
  std::string expected;
  std::size_t max_entries = kListedTreeEntries;
  std::size_t max_bytes = kListedTreeBytes;
};

TEST(TreeListing, ListsWhatTheHomeHolds) {
  const ListingCase cases[] = {
      {"empty", [](const fs::path&) {}, ""},
      {"nested, sorted by path component by component",
       [](const fs::path& home) {
         create_directory_tree(home / "b" / "c" / "d");
         write_file(home / "b" / "c" / "d" / "deep.md", "four");
         write_file(home / "b-c", "12345");
         write_file(home / "a", "");
       },
       "\"a\" file, 0 bytes\n\"b\" directory\n\"b/c\" directory\n\"b/c/d\" directory\n"
       "\"b/c/d/deep.md\" file, 4 bytes\n\"b-c\" file, 5 bytes\n"},
      {"a link out of the home, not followed",
       [](const fs::path& home) { fs::create_directory_symlink("/etc", home / "out"); },
       "\"out\" link to \"/etc\"\n"},
      {"a FIFO and a socket",
       [](const fs::path& home) {
         ASSERT_EQ(::mkfifo((home / "fifo").c_str(), 0600), 0);
         ASSERT_EQ(::mknod((home / "socket").c_str(), S_IFSOCK | 0600, 0), 0);
       },
       "\"fifo\" FIFO\n\"socket\" socket\n"},
      {"names that are not UTF-8 or hold a newline",
       [](const fs::path& home) {
         write_file(home / "bad\xff", "x");
         write_file(home / "two\nlines", "");
       },
       "\"bad\xEF\xBF\xBD\" file, 1 bytes\n\"two\\nlines\" file, 0 bytes\n"},
      {"more entries than the bound",
       [](const fs::path& home) {
         for (int i = 0; i < 7; ++i) write_file(home / ("f" + std::to_string(i)), "");
       },
       "\"f0\" file, 0 bytes\n\"f1\" file, 0 bytes\n\"f2\" file, 0 bytes\n[\u2026 4 more entries not listed]\n", 3},
      {"more bytes than the bound",
       [](const fs::path& home) {
         for (int i = 0; i < 7; ++i) write_file(home / ("f" + std::to_string(i)), "");
       },
       "\"f0\" file, 0 bytes\n\"f1\" file, 0 bytes\n[\u2026 5 more entries not listed]\n", 500, 40},
      {"every entry counted below the bound",
       [](const fs::path& home) {
         create_directory_tree(home / "d" / "e");
         write_file(home / "d" / "e" / "f", "");
         write_file(home / "d" / "g", "");
       },
       "\"d\" directory\n[\u2026 3 more entries not listed]\n", 1},
  };
  for (const ListingCase& c : cases) {
    SCOPED_TRACE(c.name);
    const SandboxHome home = make_unique_directory(temporary_directory());
    c.make(home.path());
    const UniqueFd held(::open(home.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    EXPECT_EQ(tree_listing(held.get(), c.max_entries, c.max_bytes), c.expected);
  }
}

// Deeper than a process may hold descriptors, listed whole: one directory is
// held open at a time.
TEST(TreeListing, ADeepChainNeedsFewDescriptors) {
  const SandboxHome home = make_unique_directory(temporary_directory());
  constexpr int kDepth = 300;
  UniqueFd here(::open(home.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (int i = 0; i < kDepth; ++i) {
    ASSERT_EQ(::mkdirat(here.get(), "d", 0700), 0);
    here = UniqueFd(::openat(here.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  ASSERT_EQ(::mkdirat(here.get(), "end", 0700), 0);
  here.reset();
  const UniqueFd held(::open(home.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::string expected;
  std::string path;
  for (int i = 0; i < kDepth; ++i) {
    path += i == 0 ? "d" : "/d";
    expected += "\"" + path + "\" directory\n";
  }
  expected += "\"" + path + "/end\" directory\n";
  // Listed in a child under a limit of 64 descriptors, far fewer than levels.
  const fs::path out = home.path().parent_path() / (home.path().filename().native() + ".listing");
  const pid_t child = ::fork();
  if (child == 0) {
    const rlimit limit{64, 64};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(2);
    const std::string listing = tree_listing(held.get(), 1000, 1 << 20);
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::_exit(fd >= 0 && ::write(fd, listing.data(), listing.size()) == static_cast<ssize_t>(listing.size()) ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::ifstream in(out, std::ios::binary);
  const std::string listing(std::istreambuf_iterator<char>(in), {});
  fs::remove(out);
  EXPECT_EQ(listing, expected);
}

}  // namespace
}  // namespace fdi
