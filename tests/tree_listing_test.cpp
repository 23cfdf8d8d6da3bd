// What a failing case's home held, as its report lists it: every kind of
// entry, no link followed, names that are not UTF-8, and the bound.
#include "support/os/tree_listing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "support/home/file_system.h"
#include "support/home/sandbox_home.h"
#include "support/os/unique_fd.h"
#include "tests/peak_memory.h"
#include "tests/said_in_a_child.h"

namespace fdi {
namespace {

namespace fs = std::filesystem;

using test_support::peak_resident_kib;

bool write_all(int fd, const std::string& text) {
  for (std::size_t at = 0; at < text.size();) {
    const ssize_t written = ::write(fd, text.data() + at, text.size() - at);
    if (written <= 0) return false;
    at += static_cast<std::size_t>(written);
  }
  return true;
}

std::string read_all(int fd) {
  std::string text;
  char chunk[4096];
  for (ssize_t length; (length = ::read(fd, chunk, sizeof chunk)) > 0;) {
    text.append(chunk, static_cast<std::size_t>(length));
  }
  return text;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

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

// Devices by their kind, each alone: making them needs CAP_MKNOD.
TEST(TreeListing, NamesEachKindOfDevice) {
  const SandboxHome home = make_unique_directory(temporary_directory());
  if (::mknod((home.path() / "blk").c_str(), S_IFBLK | 0600, makedev(7, 0)) != 0 ||
      ::mknod((home.path() / "chr").c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0) {
    GTEST_SKIP() << "cannot make devices here: " << std::strerror(errno);
  }
  const UniqueFd held(::open(home.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  EXPECT_EQ(tree_listing(held.get()), "\"blk\" block device\n\"chr\" character device\n");
}

// A directory mounted in the home is listed as a mount point, and what it
// holds is not. The mount is made in a child, in a user and mount namespace
// of its own, so that it needs no privilege and ends with the child.
TEST(TreeListing, ListsAMountPointWithoutEnteringIt) {
  const SandboxHome scratch = make_unique_directory(temporary_directory());
  const fs::path home = scratch.path() / "home";
  create_directory_tree(home / "m");
  write_file(home / "z", "");
  create_directory_tree(scratch.path() / "outside");
  write_file(scratch.path() / "outside" / "kept", "outside");
  const std::string said = test_support::said_in_a_child([&] {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
      return std::string("skip: no user and mount namespace: ") + std::strerror(errno);
    }
    ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    if (::mount((scratch.path() / "outside").c_str(), (home / "m").c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return std::string("skip: no bind mount: ") + std::strerror(errno);
    }
    const UniqueFd held(::open(home.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    return tree_listing(held.get());
  });
  if (said.starts_with("skip: ")) GTEST_SKIP() << said;
  EXPECT_EQ(said, "\"m\" directory, a mount point (not entered)\n\"z\" file, 0 bytes\n");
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

// Whichever bound ends the lines, and wherever in the tree, what follows is
// counted exactly: a listing is the whole listing's first lines, then the
// number of the rest. Links, to directories too, are counted and not entered.
TEST(TreeListing, CountsEveryEntryPastTheBounds) {
  const SandboxHome home = make_unique_directory(temporary_directory());
  create_directory_tree(home.path() / "a" / "in" / "deeper");
  write_file(home.path() / "a" / "in" / "deeper" / "f", "");
  ASSERT_EQ(::mkfifo((home.path() / "a" / "fifo").c_str(), 0600), 0);
  write_file(home.path() / "a" / "file", "abc");
  fs::create_symlink("../file", home.path() / "a" / "in" / "link");
  fs::create_directory_symlink("..", home.path() / "a" / "up");
  write_file(home.path() / "b", "x");
  fs::create_directory_symlink("a", home.path() / "c");
  fs::create_directory(home.path() / "d");
  ASSERT_EQ(::mknod((home.path() / "e").c_str(), S_IFSOCK | 0600, 0), 0);
  fs::create_symlink("nowhere", home.path() / "f");
  const std::vector<std::string> whole = {
      "\"a\" directory\n",
      "\"a/fifo\" FIFO\n",
      "\"a/file\" file, 3 bytes\n",
      "\"a/in\" directory\n",
      "\"a/in/deeper\" directory\n",
      "\"a/in/deeper/f\" file, 0 bytes\n",
      "\"a/in/link\" link to \"../file\"\n",
      "\"a/up\" link to \"..\"\n",
      "\"b\" file, 1 bytes\n",
      "\"c\" link to \"a\"\n",
      "\"d\" directory\n",
      "\"e\" socket\n",
      "\"f\" link to \"nowhere\"\n",
  };
  const UniqueFd held(::open(home.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::string kept;
  for (std::size_t listed = 0; listed <= whole.size(); ++listed) {
    SCOPED_TRACE(listed);
    std::string expected = kept;
    if (listed < whole.size()) {
      expected += "[\u2026 " + std::to_string(whole.size() - listed) + " more entries not listed]\n";
    }
    EXPECT_EQ(tree_listing(held.get(), listed, kListedTreeBytes), expected) << "bound by entries";
    EXPECT_EQ(tree_listing(held.get(), kListedTreeEntries, kept.size()), expected) << "bound by bytes";
    if (listed < whole.size()) kept += whole[listed];
  }
}

// The default bounds, at the bound, one under and one over: 500 lines are
// all listed and the 501st is counted; lines of exactly 64 KiB in all are all
// listed, and one byte more is not.
TEST(TreeListing, TheDefaultBoundsHoldAtTheirEdges) {
  const auto lines = [](const std::string& listing) { return std::count(listing.begin(), listing.end(), '\n'); };
  {
    const SandboxHome home = make_unique_directory(temporary_directory());
    char name[8];
    for (int i = 0; i < 499; ++i) {
      std::snprintf(name, sizeof name, "f%03d", i);
      write_file(home.path() / name, "");
    }
    const UniqueFd held(::open(home.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    EXPECT_EQ(lines(tree_listing(held.get())), 499);
    write_file(home.path() / "f499", "");
    const std::string at_bound = tree_listing(held.get());
    EXPECT_EQ(lines(at_bound), 500);
    EXPECT_EQ(at_bound.find("more entries"), std::string::npos);
    write_file(home.path() / "f500", "");
    const std::string over = tree_listing(held.get());
    EXPECT_EQ(lines(over), 501);
    EXPECT_TRUE(over.ends_with("\"f499\" file, 0 bytes\n[\u2026 1 more entries not listed]\n")) << over.substr(over.size() - 80);
  }
  {
    // 255 lines of 256 bytes ("NAME" file, 0 bytes), then one of 255, 256
    // or 257 bytes.
    const SandboxHome home = make_unique_directory(temporary_directory());
    constexpr std::size_t kName = 256 - std::string_view("\"\" file, 0 bytes\n").size();
    char prefix[8];
    for (int i = 0; i < 255; ++i) {
      std::snprintf(prefix, sizeof prefix, "a%03d", i);
      write_file(home.path() / (prefix + std::string(kName - 4, 'x')), "");
    }
    const UniqueFd held(::open(home.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (const std::size_t last : {kName - 1, kName, kName + 1}) {
      SCOPED_TRACE(last);
      const fs::path file = home.path() / ("z" + std::string(last - 1, 'x'));
      write_file(file, "");
      const std::string listing = tree_listing(held.get());
      if (last <= kName) {
        EXPECT_EQ(listing.size(), 255 * 256 + last + 17);
        EXPECT_EQ(lines(listing), 256);
        EXPECT_EQ(listing.find("more entries"), std::string::npos);
      } else {
        EXPECT_EQ(lines(listing), 256);
        EXPECT_TRUE(listing.ends_with("[\u2026 1 more entries not listed]\n")) << listing.substr(listing.size() - 80);
      }
      fs::remove(file);
    }
  }
}

// The byte bound counts a line as it is shown: a name that quoting lengthens
// takes its quoted length.
TEST(TreeListing, TheByteBoundCountsTheQuotedName) {
  const SandboxHome home = make_unique_directory(temporary_directory());
  write_file(home.path() / "e\x1b", "");
  const UniqueFd held(::open(home.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  const std::string line = "\"e\\u{1b}\" file, 0 bytes\n";
  ASSERT_EQ(line.size(), 24u);
  EXPECT_EQ(tree_listing(held.get(), kListedTreeEntries, 24), line);
  EXPECT_EQ(tree_listing(held.get(), kListedTreeEntries, 23), "[\u2026 1 more entries not listed]\n");
}

// A chain deeper than any path a hostile program may leave: listing it costs
// memory in proportion to its depth (paths kept at every level would need
// about 400 MiB here), and what is past the bounds is counted to the bottom.
// Measured in a child, whose peak starts at what it holds at the fork.
TEST(TreeListing, ADeepChainCostsMemoryInProportionToItsDepth) {
  const SandboxHome home = make_unique_directory(temporary_directory());
  constexpr int kDepth = 20000;
  UniqueFd here(::open(home.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (int i = 0; i < kDepth; ++i) {
    ASSERT_EQ(::mkdirat(here.get(), "d", 0700), 0);
    here = UniqueFd(::openat(here.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(here);
  }
  ASSERT_EQ(::mkfifoat(here.get(), "end", 0600), 0);
  here.reset();
  const UniqueFd held(::open(home.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  Pipe pipe = make_pipe();
  const pid_t child = ::fork();
  if (child == 0) {
    pipe.read_end.reset();
    const std::size_t before = peak_resident_kib();
    const std::string listing = tree_listing(held.get());
    const std::size_t after = peak_resident_kib();
    if (before == 0 || after == 0) ::_exit(2);
    ::_exit(write_all(pipe.write_end.get(), std::to_string(after - before) + "\n" + listing) ? 0 : 3);
  }
  pipe.write_end.reset();
  const std::vector<std::string> lines = lines_of(read_all(pipe.read_end.get()));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_GE(lines.size(), 3u);
  // About 4 MiB here, 19 MiB under ThreadSanitizer's shadow memory; paths
  // kept at every level would cost some 400 MiB.
  EXPECT_LT(std::stoul(lines[0]), 64u * 1024) << "KiB more at the peak";
  const std::size_t listed = lines.size() - 2;
  EXPECT_EQ(lines.back(), "[\u2026 " + std::to_string(kDepth + 1 - listed) + " more entries not listed]");
  std::string path = "d";
  for (std::size_t i = 1; i <= listed; ++i, path += "/d") ASSERT_EQ(lines[i], "\"" + path + "\" directory") << i;
}

}  // namespace
}  // namespace fdi
