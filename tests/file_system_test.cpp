#include "support/file_system.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/case_failure.h"
#include "support/sandbox_home.h"

namespace fdi {
namespace {

namespace fs = std::filesystem;

TEST(ListDirectory, GivesImmediateEntriesJoinedToTheDirectory) {
  const SandboxHome home = make_sandbox_home();
  const fs::path dir = home.path() / "d";
  create_directory_tree(dir / "sub" / "deeper");
  write_file(dir / "file", "x");
  std::vector<fs::path> entries = list_directory(dir);
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<fs::path>{dir / "file", dir / "sub"}));
  EXPECT_TRUE(list_directory(home.path() / "missing").empty());
  EXPECT_TRUE(list_directory(dir / "file").empty());
  EXPECT_TRUE(list_directory(dir / "sub" / "deeper").empty());
}

TEST(ReadUtf8File, ReadsWholeAndRefusesInvalidUtf8) {
  const SandboxHome home = make_sandbox_home();
  write_file(home.path() / "good", "line one\nline two\xC3\xA9");
  EXPECT_EQ(read_utf8_file(home.path() / "good"), "line one\nline two\xC3\xA9");
  write_file(home.path() / "bad", "abc\xFF");
  try {
    read_utf8_file(home.path() / "bad");
    FAIL() << "invalid UTF-8 was accepted";
  } catch (const CaseFailure& failure) {
    EXPECT_EQ(failure.message, "cannot read " + (home.path() / "bad").string() + ": stream did not contain valid UTF-8");
  }
  EXPECT_THROW(read_utf8_file(home.path() / "missing"), CaseFailure);
}

TEST(WriteFile, TruncatesAndFailsWithTheError) {
  const SandboxHome home = make_sandbox_home();
  write_file(home.path() / "f", "longer content");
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
  fs::create_symlink(home.path() / "gone", home.path() / "dangling");
  EXPECT_TRUE(path_exists(home.path() / "target"));
  EXPECT_TRUE(path_exists(home.path() / "link"));
  EXPECT_FALSE(path_exists(home.path() / "dangling"));
  EXPECT_FALSE(path_exists(home.path() / "missing"));
}

}  // namespace
}  // namespace fdi
