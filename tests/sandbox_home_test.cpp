#include "support/home/sandbox_home.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <set>

#include "support/text/case_failure.h"
#include "support/home/cli_under_test.h"
#include "support/home/file_system.h"

namespace fdi {
namespace {

namespace fs = std::filesystem;

TEST(SettingsJson, WritesThePathWithForwardSlashesAndNothingElse) {
  EXPECT_EQ(settings_json("C:\\x\\zib.exe"), R"({"env":{"ZIB":"C:/x/zib.exe","LIVE":"C:/x/zib.exe live"},"hooks":{}})");
  EXPECT_EQ(settings_json("/opt/zib/bin/zib"),
            R"({"env":{"ZIB":"/opt/zib/bin/zib","LIVE":"/opt/zib/bin/zib live"},"hooks":{}})");
  EXPECT_EQ(kLiveAgentIdsJson.size(), 25u);
}

TEST(MakeSandboxHome, BuildsTheHostFilesByteForByte) {
  const SandboxHome home = make_sandbox_home();
  const fs::path& h = home.path();
  EXPECT_EQ(h.parent_path(), fs::temp_directory_path());
  EXPECT_TRUE(std::regex_match(h.filename().string(), std::regex(R"(\.tmp[A-Za-z0-9]{6})"))) << h;
  struct stat info;
  ASSERT_EQ(::stat(h.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::is_directory(h / ".claude" / "plugins"));
  EXPECT_TRUE(fs::is_empty(h / ".claude" / "plugins"));
  EXPECT_EQ(read_utf8_file(h / ".claude" / "settings.json"), settings_json(cli_under_test_path()));
  EXPECT_EQ(read_utf8_file(h / ".claude" / "LIVE_AGENT_IDS.json"), R"({"ids":[],"last_used":""})");
  EXPECT_FALSE(fs::exists(h / "work"));
}

TEST(SandboxHome, IsRemovedWithEverythingInItWhenReleased) {
  fs::path first;
  fs::path second;
  {
    const SandboxHome a = make_sandbox_home();
    {
      const SandboxHome b = make_sandbox_home();
      first = a.path();
      second = b.path();
      EXPECT_NE(first, second);
      create_directory_tree(b.path() / "work" / ".claude");
      write_file(b.path() / "work" / ".claude" / "x-commune.md", "body");
      fs::create_symlink("/", b.path() / "work" / "root-link");  // never followed
    }
    EXPECT_FALSE(fs::exists(second));
    EXPECT_TRUE(fs::exists(first / ".claude" / "settings.json"));
  }
  EXPECT_FALSE(fs::exists(first));
  EXPECT_TRUE(fs::exists("/usr"));
}

TEST(SandboxHome, IsRemovedWhenTheCaseFails) {
  fs::path path;
  EXPECT_THROW(
      {
        const SandboxHome home = make_sandbox_home();
        path = home.path();
        fail("case failed");
      },
      CaseFailure);
  EXPECT_FALSE(path.empty());
  EXPECT_FALSE(fs::exists(path));
}

TEST(SandboxHome, MovesOwnership) {
  SandboxHome a = make_sandbox_home();
  const fs::path path = a.path();
  SandboxHome b = std::move(a);
  EXPECT_TRUE(a.path().empty());
  EXPECT_EQ(b.path(), path);
  b = make_sandbox_home();
  EXPECT_FALSE(fs::exists(path)) << "the home replaced by assignment is removed";
}

TEST(MakeUniqueDirectory, DrawsAgainWhenANameIsTaken) {
  const SandboxHome parent = make_sandbox_home();
  fs::create_directory(parent.path() / ".tmpTAKEN1");
  const char* names[] = {".tmpTAKEN1", ".tmpTAKEN1", ".tmpFresh1"};
  int drawn = 0;
  const SandboxHome made = make_unique_directory(parent.path(), [&] { return names[drawn++]; });
  EXPECT_EQ(drawn, 3);
  EXPECT_EQ(made.path(), parent.path() / ".tmpFresh1");
}

TEST(MakeUniqueDirectory, GivesUpAfter65536TakenNames) {
  const SandboxHome parent = make_sandbox_home();
  fs::create_directory(parent.path() / ".tmpTAKEN1");
  int drawn = 0;
  try {
    make_unique_directory(parent.path(), [&] {
      ++drawn;
      return std::string(".tmpTAKEN1");
    });
    FAIL() << "a taken name was used";
  } catch (const CaseFailure& failure) {
    EXPECT_EQ(failure.message, "too many temporary files exist");
  }
  EXPECT_EQ(drawn, 65536);
}

// Only a taken name is worth drawing anew: any other refusal would meet every
// name alike, so it ends the case at the first attempt, in the system's words.
// (A parent without write permission is refused only to an ordinary user: see
// suite_homes_test.cpp.)
struct UnusableParent {
  const char* name;
  // Makes the parent inside scratch and returns it.
  fs::path (*make)(const fs::path& scratch);
  const char* reason;

  friend void PrintTo(const UnusableParent& parent, std::ostream* out) { *out << parent.name; }
};

class MakeUniqueDirectoryUnder : public ::testing::TestWithParam<UnusableParent> {};

TEST_P(MakeUniqueDirectoryUnder, AnUnusableParentFailsAtTheFirstAttempt) {
  const SandboxHome scratch = make_unique_directory(fs::temp_directory_path());
  const fs::path parent = GetParam().make(scratch.path());
  int drawn = 0;
  try {
    make_unique_directory(parent, [&] {
      ++drawn;
      return std::string(".tmpAAAAAA");
    });
    FAIL() << "a directory was made under " << parent;
  } catch (const CaseFailure& failure) {
    EXPECT_EQ(failure.message, "cannot create directory " + (parent / ".tmpAAAAAA").string() + ": " + GetParam().reason);
  }
  EXPECT_EQ(drawn, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Parents, MakeUniqueDirectoryUnder,
    ::testing::Values(
        UnusableParent{"Missing", [](const fs::path&) { return fs::path("/nonexistent-fdi-parent"); },
                       "No such file or directory (os error 2)"},
        UnusableParent{"ARegularFile",
                       [](const fs::path& scratch) {
                         write_file(scratch / "file", "");
                         return scratch / "file";
                       },
                       "Not a directory (os error 20)"},
        UnusableParent{"ALinkToItself",
                       [](const fs::path& scratch) {
                         fs::create_symlink("loop", scratch / "loop");
                         return scratch / "loop";
                       },
                       "Too many levels of symbolic links (os error 40)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RandomTemporaryName, IsTmpAndSixAlphanumerics) {
  const std::regex shape(R"(\.tmp[A-Za-z0-9]{6})");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string name = random_temporary_name();
    EXPECT_TRUE(std::regex_match(name, shape)) << name;
    seen.insert(name);
  }
  EXPECT_GT(seen.size(), 190u);
}

}  // namespace
}  // namespace fdi
