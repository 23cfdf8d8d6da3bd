/*
 * Runs the directory, reading, writing and path helpers against real files, each test in a sandbox
 * home of its own. Listings are checked both as paths and as the quoted text built from them,
 * below and above the limit on listed entries. What may not be read is a table of rows: a row
 * plants its object at a path, read_utf8_file must throw CaseFailure for it, and the message is
 * compared whole. A row whose object cannot be made here skips its case instead of failing it. The
 * size limit is tried from both sides, with files grown by make_sized.
 */
#include "support/home/file_system.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "support/text/case_failure.h"
#include "support/home/sandbox_home.h"
#include "support/os/unique_fd.h"

namespace fdi {
namespace {

namespace fs = std::filesystem;

TEST(ListDirectory, GivesImmediateEntriesJoinedToTheDirectory) {
  const SandboxHome home = make_sandbox_home();
  const fs::path dir = home.path() / "d";
  create_directory_tree(dir / "sub" / "deeper");
  write_file(dir / "file", "x");
  DirectoryListing listing = list_directory(dir);
  // Directory order is unspecified, so the entries are sorted before they are compared. "deeper"
  // must not appear: the listing does not descend.
  std::sort(listing.entries.begin(), listing.entries.end());
  EXPECT_EQ(listing.entries, (std::vector<fs::path>{dir / "file", dir / "sub"}));
  EXPECT_EQ(listing.not_listed, 0u);
  // A missing directory, a regular file and an empty directory all give the same empty listing,
  // with no exception.
  for (const fs::path& nothing : {home.path() / "missing", dir / "file", dir / "sub" / "deeper"}) {
    EXPECT_EQ(quoted_listing(list_directory(nothing)), "[]") << nothing;
  }
}

// A CLI may leave any number of entries where a message lists them: the
// message shows the first thousand and counts the rest.
TEST(ListDirectory, ListsAThousandEntriesAndCountsTheRest) {
  const SandboxHome home = make_sandbox_home();
  const fs::path dir = home.path() / "crowded";
  create_directory_tree(dir);
  const UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  constexpr int kEntries = 1003;
  for (int i = 0; i < kEntries; ++i) {
    // The temporary descriptor ends with its statement, so a thousand files do not need a thousand
    // open descriptors.
    ASSERT_TRUE(UniqueFd(::openat(fd.get(), std::to_string(i).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)));
  }
  const DirectoryListing listing = list_directory(dir);
  ASSERT_EQ(listing.entries.size(), kListedEntries);
  // With a thousand listed, 1003 - 1000 leaves the 3 that the quoted text must report below.
  EXPECT_EQ(listing.not_listed, kEntries - kListedEntries);
  std::vector<fs::path> listed = listing.entries;
  std::sort(listed.begin(), listed.end());
  // std::unique only finds neighbours that are equal, hence the sort; it returns the end when it
  // dropped nothing.
  EXPECT_EQ(std::unique(listed.begin(), listed.end()), listed.end()) << "an entry listed twice";
  for (const fs::path& entry : listed) {
    EXPECT_EQ(entry.parent_path(), dir);
    EXPECT_LT(std::stoi(entry.filename().string()), kEntries) << entry;
  }
  const std::string text = quoted_listing(listing);
  EXPECT_TRUE(text.ends_with("\"][\u2026 3 more entries not listed]")) << text.substr(text.size() - 80);
  // Two quotation marks for each listed path: the numeric names add none, and neither does the
  // closing note.
  EXPECT_EQ(std::count(text.begin(), text.end(), '"'), 2 * static_cast<long>(kListedEntries));
}

TEST(ReadUtf8File, ReadsWholeAndRefusesInvalidUtf8) {
  const SandboxHome home = make_sandbox_home();
  write_file(home.path() / "good", "line one\nline two\xC3\xA9");
  EXPECT_EQ(read_utf8_file(home.path() / "good"), "line one\nline two\xC3\xA9");
  // The byte 0xFF occurs nowhere in valid UTF-8, so one at the very end shows that the check
  // reaches the last byte.
  write_file(home.path() / "bad", "abc\xFF");
  try {
    read_utf8_file(home.path() / "bad");
    FAIL() << "invalid UTF-8 was accepted";
  } catch (const CaseFailure& failure) {
    EXPECT_EQ(failure.message, "cannot read " + (home.path() / "bad").string() + ": stream did not contain valid UTF-8");
  }
  EXPECT_THROW(read_utf8_file(home.path() / "missing"), CaseFailure);
}

struct Unreadable {
  const char* name;
  // Leaves at file what must not be read; an empty result when it can be,
  // else why this machine cannot have it.
  std::function<std::string(const fs::path& file)> plant;
  const char* reason;  // after "cannot read <file>: "

  // GoogleTest finds this by argument-dependent lookup and prints the row's name instead of its
  // raw bytes.
  friend void PrintTo(const Unreadable& u, std::ostream* out) { *out << u.name; }
};

class UnreadableFiles : public ::testing::TestWithParam<Unreadable> {};

// Refused at once, unread: a FIFO without a writer or a device would block or
// never end.
TEST_P(UnreadableFiles, AreRefusedNamingWhatTheyAre) {
  const SandboxHome home = make_sandbox_home();
  const fs::path file = home.path() / "context.md";
  // The planting runs first and its result decides: text means there is nothing to test on this
  // machine, and becomes the skip message.
  if (const std::string missing = GetParam().plant(file); !missing.empty()) GTEST_SKIP() << missing;
  try {
    read_utf8_file(file);
    FAIL() << "read";
  } catch (const CaseFailure& failure) {
    EXPECT_EQ(failure.message, "cannot read " + file.string() + ": " + GetParam().reason);
  }
}

// Grows an empty file with ftruncate, writing no data: the added range reads as zeros and, where
// the file system supports holes, takes almost no disk. Returns what plant must, empty on success.
std::string make_sized(const fs::path& file, off_t size) {
  const UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  return fd && ::ftruncate(fd.get(), size) == 0 ? "" : "cannot make a file of " + std::to_string(size) + " bytes";
}

INSTANTIATE_TEST_SUITE_P(
    ReadUtf8File, UnreadableFiles,
    ::testing::Values(
        Unreadable{"Fifo", [](const fs::path& file) { return ::mkfifo(file.c_str(), 0600) == 0 ? "" : "no FIFO"; },
                   "not a regular file (a FIFO)"},
        Unreadable{"LinkToAFifo",
                   [](const fs::path& file) {
                     // The relative target is resolved from the link's own directory, so the link
                     // may be made before the FIFO it names.
                     fs::create_symlink("fifo", file);
                     return ::mkfifo((file.parent_path() / "fifo").c_str(), 0600) == 0 ? "" : "no FIFO";
                   },
                   "not a regular file (a FIFO)"},
        Unreadable{"LinkToDevZero",
                   [](const fs::path& file) {
                     fs::create_symlink("/dev/zero", file);
                     return std::string();
                   },
                   "not a regular file (a character device)"},
        Unreadable{"LinkToABlockDevice",
                   [](const fs::path& file) {
                     for (const fs::directory_entry& entry : fs::directory_iterator("/dev")) {
                       if (entry.is_block_file()) {
                         fs::create_symlink(entry.path(), file);
                         // Both returns must be std::string: a lambda with no declared return type
                         // needs the same type from each.
                         return std::string();
                       }
                     }
                     return std::string("no block device in /dev");
                   },
                   "not a regular file (a block device)"},
        Unreadable{"Socket",
                   [](const fs::path& file) {
                     const UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
                     sockaddr_un address{};
                     address.sun_family = AF_UNIX;
                     // sun_path must also hold the terminating null, so a path exactly as long as
                     // the array is already too long.
                     if (file.native().size() >= sizeof address.sun_path) return std::string("path too long");
                     std::strcpy(address.sun_path, file.c_str());
                     // bind creates the socket's file, which stays after the descriptor is closed;
                     // that is what the read then meets.
                     const bool bound = ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address),
                                               sizeof address) == 0;
                     return bound ? std::string() : std::string("no socket");
                   },
                   "not a regular file (a socket)"},
        Unreadable{"Directory",
                   [](const fs::path& file) {
                     fs::create_directory(file);
                     return std::string();
                   },
                   "not a regular file (a directory)"},
        Unreadable{"OneByteOverSixtyFourMebibytes",
                   [](const fs::path& file) { return make_sized(file, (off_t{64} << 20) + 1); },
                   "larger than 64 MiB (67108865 bytes)"},
        Unreadable{"TenGibibyteHole", [](const fs::path& file) { return make_sized(file, off_t{10} << 30); },
                   "larger than 64 MiB (10737418240 bytes)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReadUtf8File, ReadsAFileOfExactlySixtyFourMebibytesWhole) {
  const SandboxHome home = make_sandbox_home();
  const fs::path file = home.path() / "big";
  ASSERT_EQ(make_sized(file, off_t{64} << 20), "");
  const std::string content = read_utf8_file(file);
  EXPECT_EQ(content.size(), std::size_t{64} << 20);
  // The hole reads as null bytes, which are valid UTF-8; finding no other byte shows the content
  // came back unaltered.
  EXPECT_EQ(content.find_first_not_of('\0'), std::string::npos);
}

TEST(WriteFile, TruncatesAndFailsWithTheError) {
  const SandboxHome home = make_sandbox_home();
  write_file(home.path() / "f", "longer content");
  // Without truncation the file would hold "shortr content", the tail of the longer text.
  write_file(home.path() / "f", "short");
  EXPECT_EQ(read_utf8_file(home.path() / "f"), "short");
  try {
    write_file(home.path() / "no-dir" / "f", "x");
    FAIL() << "wrote into a missing directory";
  } catch (const CaseFailure& failure) {
    EXPECT_EQ(failure.message, "cannot open for writing " + (home.path() / "no-dir" / "f").string() +
                                   ": No such file or directory (os error 2)");
  }
}

TEST(PathExists, FollowsSymbolicLinks) {
  const SandboxHome home = make_sandbox_home();
  write_file(home.path() / "target", "");
  fs::create_symlink(home.path() / "target", home.path() / "link");
  // The link itself exists but its target does not, so a check that did not follow links would say
  // true.
  fs::create_symlink(home.path() / "gone", home.path() / "dangling");
  EXPECT_TRUE(path_exists(home.path() / "target"));
  EXPECT_TRUE(path_exists(home.path() / "link"));
  EXPECT_FALSE(path_exists(home.path() / "dangling"));
  EXPECT_FALSE(path_exists(home.path() / "missing"));
}

}  // namespace
}  // namespace fdi
