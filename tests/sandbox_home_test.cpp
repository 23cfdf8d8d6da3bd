/*
 * Checks how a throwaway home directory is built, named, handed over and deleted. The cases make
 * one with make_sandbox_home() or make_unique_directory(), let its scope end and then look at the
 * disk, so each path needed later is copied out before the release. Reporters are plain functions,
 * so what they hear goes into vectors at namespace level, which are cleared before a reporter is
 * installed and read afterwards. Cases that need other environment variables do their work in a
 * forked child and compare the text it sends back.
 */
#include "support/home/sandbox_home.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <regex>
#include <set>
#include <utility>
#include <vector>

#include "support/text/case_failure.h"
#include "support/home/cli_under_test.h"
#include "support/home/file_system.h"
#include "support/lifetime/report_hooks.h"
#include "support/os/tree_removal.h"
#include "tests/said_in_a_child.h"

namespace fdi {
namespace {

namespace fs = std::filesystem;

TEST(SettingsJson, WritesThePathWithForwardSlashesAndNothingElse) {
  EXPECT_EQ(settings_json("C:\\x\\zib.exe"), R"({"env":{"ZIB":"C:/x/zib.exe","LIVE":"C:/x/zib.exe live"},"hooks":{}})");
  EXPECT_EQ(settings_json("/opt/zib/bin/zib"),
            R"({"env":{"ZIB":"/opt/zib/bin/zib","LIVE":"/opt/zib/bin/zib live"},"hooks":{}})");
  // The same 25 bytes turn up as the size of LIVE_AGENT_IDS.json in
  // PlantsTheHostFilesInTheTablesOrder, so a change to this text must be made there too.
  EXPECT_EQ(kLiveAgentIdsJson.size(), 25u);
}

TEST(MakeSandboxHome, BuildsTheHostFilesByteForByte) {
  const SandboxHome home = make_sandbox_home();
  const fs::path& h = home.path();
  EXPECT_EQ(h.parent_path(), fs::temp_directory_path());
  // regex_match must match the whole name, so a longer random part or a suffix fails as well.
  EXPECT_TRUE(std::regex_match(h.filename().string(), std::regex(R"(\.tmp[A-Za-z0-9]{6})"))) << h;
  struct stat info;
  ASSERT_EQ(::stat(h.c_str(), &info), 0);
  // The mask drops the file type bits. A directory made with the default mode under a umask of 022
  // would show 0755 here and fail.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::is_directory(h / ".claude" / "plugins"));
  EXPECT_TRUE(fs::is_empty(h / ".claude" / "plugins"));
  EXPECT_EQ(read_utf8_file(h / ".claude" / "settings.json"), settings_json(cli_under_test_path()));
  EXPECT_EQ(read_utf8_file(h / ".claude" / "LIVE_AGENT_IDS.json"), R"({"ids":[],"last_used":""})");
  // The builder leaves "work" to its callers; the removal test below makes its own.
  EXPECT_FALSE(fs::exists(h / "work"));
}

// What the home holds each time the next host file is reported planted: the
// table's order on disk, each file whole when it is reported.
std::vector<std::pair<std::string, std::vector<std::string>>> plants_seen;

// Climbs from the planted path to the nearest ancestor whose name starts with ".tmp" and lists
// everything under it. The path must lie inside such a home, since nothing else ends the climb.
void list_the_home_at(const fs::path& planted, const std::string_view*) {
  fs::path home = planted;
  while (!home.filename().string().starts_with(".tmp")) home = home.parent_path();
  std::vector<std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(home)) {
    const std::string name = entry.path().lexically_relative(home).string();
    // A directory is marked by a trailing slash and a file by its size, as in
    // ".claude/LIVE_AGENT_IDS.json 25"; a file reported before its text was written would show a
    // smaller number.
    entries.push_back(entry.is_directory() ? name + "/" : name + " " + std::to_string(entry.file_size()));
  }
  // Directory iteration has no set order. Sorting goes by bytes, so "LIVE_AGENT_IDS.json" comes
  // before "plugins/" and "settings.json" in the expected lists.
  std::sort(entries.begin(), entries.end());
  plants_seen.emplace_back(planted.lexically_relative(home).string(), std::move(entries));
}

TEST(MakeSandboxHome, PlantsTheHostFilesInTheTablesOrder) {
  plants_seen.clear();
  // The reporter is shared by the whole process, so the one found here is put back once the home
  // is built.
  const PlantReporter before = plant_reporter();
  report_plants_to(list_the_home_at);
  const SandboxHome home = make_sandbox_home("/opt/zib");
  report_plants_to(before);
  const std::string settings = ".claude/settings.json " + std::to_string(settings_json("/opt/zib").size());
  const std::string ids = ".claude/LIVE_AGENT_IDS.json 25";
  // Each row pairs the entry just reported with all that the home held at that moment. The second
  // row has settings.json but no ids file, which shows that the ids file had not been started yet.
  const std::vector<std::pair<std::string, std::vector<std::string>>> expected = {
      {".claude/plugins", {".claude/", ".claude/plugins/"}},
      {".claude/settings.json", {".claude/", ".claude/plugins/", settings}},
      {".claude/LIVE_AGENT_IDS.json", {".claude/", ids, ".claude/plugins/", settings}},
  };
  EXPECT_EQ(plants_seen, expected);
}

TEST(SandboxHome, IsRemovedWithEverythingInItWhenReleased) {
  fs::path first;
  fs::path second;
  {
    const SandboxHome a = make_sandbox_home();
    {
      // Two homes are alive at once, so that releasing the inner one can be seen to leave the
      // outer one whole.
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
  // A removal that went through root-link would have worked on the root directory, of which /usr
  // is a part.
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
  // An empty path does not exist either, so without this check the next one would pass even if no
  // home had been made.
  EXPECT_FALSE(path.empty());
  EXPECT_FALSE(fs::exists(path));
}

// Homes the failing-home reporter was told of, with whether the descriptor it
// got still named that home.
std::vector<std::pair<fs::path, bool>> failing;

// Compares device and inode of the path and of the descriptor, as an inode number is unique only
// within one file system. It has to look during the call, because the home is removed afterwards.
void hear_failing(const fs::path& home, int held) {
  struct stat by_path {};
  struct stat by_descriptor {};
  const bool same = ::stat(home.c_str(), &by_path) == 0 && ::fstat(held, &by_descriptor) == 0 &&
                    by_path.st_dev == by_descriptor.st_dev && by_path.st_ino == by_descriptor.st_ino;
  failing.emplace_back(home, same);
}

// Only a home released while its case fails is listed before it goes: a
// passing case pays for no listing. An exception already in flight when a
// home was made (a home made in a destructor while another case unwinds) is
// not that home's case failing.
TEST(SandboxHome, IsShownToTheFailingHomeReporterOnlyWhenItsCaseFails) {
  failing.clear();
  report_failing_homes_to(hear_failing);
  fs::path passing;
  {
    const SandboxHome home = make_sandbox_home();
    passing = home.path();
  }
  fs::path failed;
  try {
    const SandboxHome home = make_sandbox_home();
    failed = home.path();
    fail("case failed");
  } catch (const CaseFailure&) {
  }
  fs::path made_while_unwinding;
  try {
    // The local object is built before the failure is thrown, so its destructor runs during
    // unwinding. The home made there sees one exception in flight both when it is made and when it
    // is released, which is what sets it apart from the failed home above.
    struct MakesAHomeWhileUnwinding {
      fs::path& made;
      ~MakesAHomeWhileUnwinding() {
        const SandboxHome home = make_sandbox_home();
        made = home.path();
      }
    } maker{made_while_unwinding};
    fail("another case failed");
  } catch (const CaseFailure&) {
  }
  report_failing_homes_to(nullptr);
  // These two checks show that both homes really were made, so their absence from the list means
  // they were passed over.
  EXPECT_FALSE(passing.empty());
  EXPECT_FALSE(made_while_unwinding.empty());
  EXPECT_EQ(failing, (std::vector<std::pair<fs::path, bool>>{{failed, true}}));
  EXPECT_FALSE(fs::exists(failed)) << "the failing case's home was not removed after the look";
}

TEST(SandboxHome, MovesOwnership) {
  SandboxHome a = make_sandbox_home();
  // A copy and not a reference, because the move below empties the path held by a.
  const fs::path path = a.path();
  SandboxHome b = std::move(a);
  EXPECT_TRUE(a.path().empty());
  EXPECT_EQ(b.path(), path);
  // The old home must go at the assignment itself: b still lives when the next line looks.
  b = make_sandbox_home();
  EXPECT_FALSE(fs::exists(path)) << "the home replaced by assignment is removed";
}

// What the reporter of homes not removed heard while it is alive, each as
// "home: path: reason".
std::vector<std::string> heard;

void hear(const fs::path& home, const RemovalFailure& failure) {
  heard.push_back(home.native() + ": " + failure.path.native() + ": " + failure.reason);
}

// Keeps the reporter installed for the length of a scope. The destructor takes it out even when a
// case leaves early, so later cases do not write into heard.
class HearingHomesNotRemoved {
 public:
  HearingHomesNotRemoved() {
    heard.clear();
    report_homes_not_removed_to(hear);
  }
  ~HearingHomesNotRemoved() { report_homes_not_removed_to(nullptr); }
};

// What a CLI did with its home before the home is released: the folder
// outside holds a file "kept"; the move returns where the home went (empty
// when it is gone).
struct MovedHome {
  const char* name;
  fs::path (*move)(const fs::path& home, const fs::path& outside);
  // What the case expects to find at the home's old path: nothing, a link that the release must
  // remove without following it, or a directory that it must leave alone.
  enum { nothing, link_to_outside, directory } left_at_its_path;
  bool out_of_reach;  // reported, and left where it went

  // GoogleTest calls this to print a parameter; without it a failure would show the bytes of the
  // struct.
  friend void PrintTo(const MovedHome& moved, std::ostream* out) { *out << moved.name; }
};

// Appends to the path's text instead of adding a component, so /tmp/.tmpAb12Cd becomes its sibling
// /tmp/.tmpAb12Cd-moved and stays in the same parent directory.
fs::path beside(const fs::path& home) {
  const fs::path moved = home.native() + "-moved";
  fs::rename(home, moved);
  return moved;
}

// Puts the home one level deeper, as in /tmp/.tmpXy34Zw/home, so it is no longer a direct entry of
// the temporary directory. The release is expected to report this, not to search for it.
fs::path into(const fs::path& home, const fs::path& outside) {
  fs::rename(home, outside / "home");
  return outside / "home";
}

class MovedSandboxHome : public ::testing::TestWithParam<MovedHome> {};

// Each row moves a home while its owner still holds it, then the inner scope ends and releases it.
// The checks after that look at three places: where the home went, its old path, and the folder
// outside.
TEST_P(MovedSandboxHome, IsRemovedWhereItWentOrReportedAndNothingElseIsTouched) {
  const MovedHome& param = GetParam();
  const SandboxHome outside = make_unique_directory(fs::temp_directory_path());
  write_file(outside.path() / "kept", "outside");
  // Declared after outside, so it is destroyed first and the release of outside is not heard.
  const HearingHomesNotRemoved hearing;
  fs::path home;
  fs::path went;
  {
    const SandboxHome made = make_sandbox_home();
    home = made.path();
    went = param.move(home, outside.path());
    // Released with a stale error at hand: only what the removal's own calls
    // report may count as a failure.
    errno = EPERM;
  }
  EXPECT_EQ(read_utf8_file(outside.path() / "kept"), "outside");
  if (param.out_of_reach) {
    EXPECT_EQ(heard, std::vector<std::string>{home.native() + ": " + home.native() +
                                              ": the home was moved away, out of " + home.parent_path().native()});
    EXPECT_TRUE(fs::exists(went / ".claude" / "settings.json")) << "removed after all: " << went;
  } else {
    EXPECT_EQ(heard, std::vector<std::string>{});
    if (!went.empty()) {
      // symlink_status looks at the entry itself, so a link whose target is gone still counts as
      // left behind.
      EXPECT_FALSE(fs::exists(fs::symlink_status(went))) << "left: " << went;
    }
  }
  switch (param.left_at_its_path) {
    case MovedHome::nothing:
      EXPECT_FALSE(fs::exists(fs::symlink_status(home)));
      break;
    case MovedHome::link_to_outside:
      EXPECT_FALSE(fs::exists(fs::symlink_status(home))) << "the link in the home's place was left";
      EXPECT_TRUE(fs::is_directory(outside.path())) << "the link was followed";
      break;
    case MovedHome::directory:
      EXPECT_EQ(read_utf8_file(home / "kept"), "in its place") << "what the CLI put in the home's place was changed";
      // The release leaves this directory in place, so the case has to remove it.
      fs::remove_all(home);
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    SandboxHome, MovedSandboxHome,
    ::testing::Values(
        MovedHome{"RenamedBesideItself",
                  [](const fs::path& home, const fs::path&) { return beside(home); }, MovedHome::nothing, false},
        MovedHome{"RenamedAndReplacedByALinkToAFolderOutside",
                  [](const fs::path& home, const fs::path& outside) {
                    const fs::path moved = beside(home);
                    fs::create_directory_symlink(outside, home);
                    return moved;
                  },
                  MovedHome::link_to_outside, false},
        MovedHome{"RenamedAndReplacedByAnotherDirectory",
                  [](const fs::path& home, const fs::path&) {
                    const fs::path moved = beside(home);
                    fs::create_directory(home);
                    write_file(home / "kept", "in its place");
                    return moved;
                  },
                  MovedHome::directory, false},
        MovedHome{"MovedOutOfTheTemporaryDirectory", into, MovedHome::nothing, true},
        MovedHome{"MovedOutAndReplacedByALinkToWhereItWent",
                  [](const fs::path& home, const fs::path& outside) {
                    const fs::path moved = into(home, outside);
                    // The link leads to the folder that now holds the home, so a removal that
                    // followed it would reach both the home and the file "kept".
                    fs::create_directory_symlink(outside, home);
                    return moved;
                  },
                  MovedHome::link_to_outside, true},
        MovedHome{"RemovedWholeByTheCli",
                  [](const fs::path& home, const fs::path&) {
                    fs::remove_all(home);
                    return fs::path();
                  },
                  MovedHome::nothing, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MakeUniqueDirectory, DrawsAgainWhenANameIsTaken) {
  const SandboxHome parent = make_sandbox_home();
  fs::create_directory(parent.path() / ".tmpTAKEN1");
  const char* names[] = {".tmpTAKEN1", ".tmpTAKEN1", ".tmpFresh1"};
  int drawn = 0;
  // The third name is the first free one. The lambda indexes the array by the number of draws, so
  // a fourth draw would run past its end.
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
  // The last refusal ends the case without one more draw, so the count equals the number of
  // attempts.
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
  // The system's text for the error followed by its number; the test puts the path that was tried
  // in front of it.
  const char* reason;

  friend void PrintTo(const UnusableParent& parent, std::ostream* out) { *out << parent.name; }
};

class MakeUniqueDirectoryUnder : public ::testing::TestWithParam<UnusableParent> {};

// The name source would go on giving the same name, so the count of one shows that the failure was
// not retried.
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
                         // The relative target is resolved in the link's own directory, so the
                         // link names itself and the lookup ends with ELOOP.
                         fs::create_symlink("loop", scratch / "loop");
                         return scratch / "loop";
                       },
                       "Too many levels of symbolic links (os error 40)"}),
    [](const auto& info) { return std::string(info.param.name); });

// Which variable named the temporary directory, when it cannot be used: the
// first of TMPDIR, TMP, TEMP and TEMPDIR that is set, as the library looks
// them up. Each row in a child of its own, whose environment it may change.
TEST(TemporaryDirectory, AnUnusableOneIsNamedWithTheFirstVariableSet) {
  struct Row {
    std::vector<std::pair<const char*, const char*>> set;
    const char* expected;
  };
  const Row rows[] = {
      {{{"TMPDIR", "/nonexistent/a"}, {"TMP", "/nonexistent/b"}}, "/nonexistent/a (TMPDIR)"},
      {{{"TMP", "/nonexistent/b"}, {"TEMP", "/nonexistent/c"}}, "/nonexistent/b (TMP)"},
      {{{"TEMP", "/nonexistent/c"}, {"TEMPDIR", "/nonexistent/d"}}, "/nonexistent/c (TEMP)"},
      {{{"TEMPDIR", "/nonexistent/d"}}, "/nonexistent/d (TEMPDIR)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.expected);
    const std::string said = test_support::said_in_a_child([&] {
      // All four are cleared first, or a variable inherited from the runner could win over the
      // row's own.
      for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) ::unsetenv(name);
      for (const auto& [name, value] : row.set) ::setenv(name, value, 1);
      try {
        return temporary_directory().native();
      } catch (const CaseFailure& failure) {
        // The message has to be caught here and returned as text: an exception that left the work
        // would end the child with nothing said.
        return failure.message;
      }
    });
    EXPECT_EQ(said, std::string("cannot use the temporary directory ") + row.expected +
                        ": No such file or directory (os error 2)");
  }
}

// With TMPDIR unset, the home is made under TMP, else TEMP, else TEMPDIR,
// else /tmp (each a directory of the test's own but the last), and gone with
// its lock file when released.
TEST(TemporaryDirectory, AnUnsetTmpdirGivesWayToTmpTempTempdirThenSlashTmp) {
  // Made in the runner under its own environment. The child ends through _exit, so its copy of
  // this object does not remove the directory.
  const SandboxHome scratch = make_sandbox_home();
  struct Row {
    std::vector<const char*> set;  // each names a directory of its own in scratch
    std::string parent;            // that variable's directory, or an absolute path
  };
  const Row rows[] = {
      {{"TMPDIR", "TMP", "TEMP", "TEMPDIR"}, "TMPDIR"},
      {{"TMP", "TEMP", "TEMPDIR"}, "TMP"},
      {{"TEMP", "TEMPDIR"}, "TEMP"},
      {{"TEMPDIR"}, "TEMPDIR"},
      {{}, "/tmp"},
  };
  for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) fs::create_directory(scratch.path() / name);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.parent);
    const std::string said = test_support::said_in_a_child([&] {
      for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) ::unsetenv(name);
      for (const char* name : row.set) ::setenv(name, (scratch.path() / name).c_str(), 1);
      std::string made;
      {
        const SandboxHome home = make_sandbox_home();
        // Copied before the scope ends: the child releases the home first and then sends the path,
        // so the runner can check that nothing is left at it.
        made = home.path().native();
      }
      return made;
    });
    const fs::path made(said);
    // "/tmp" is taken as it stands, while a name such as "TEMP" stands for the directory of that
    // name in scratch.
    const fs::path parent = row.parent.starts_with("/") ? fs::path(row.parent) : scratch.path() / row.parent;
    EXPECT_EQ(made.parent_path(), parent) << said;
    EXPECT_TRUE(made.filename().string().starts_with(".tmp")) << said;
    EXPECT_FALSE(fs::exists(fs::symlink_status(made))) << said;
    // The lock file lies beside the home, not in it, so removing the home's tree would not take it
    // along.
    EXPECT_FALSE(fs::exists(fs::symlink_status(made.native() + ".lock"))) << said;
  }
  for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
    // Catches leftovers under names that the checks above did not ask for.
    EXPECT_TRUE(fs::is_empty(scratch.path() / name)) << name;
  }
}

TEST(RandomTemporaryName, IsTmpAndSixAlphanumerics) {
  const std::regex shape(R"(\.tmp[A-Za-z0-9]{6})");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string name = random_temporary_name();
    EXPECT_TRUE(std::regex_match(name, shape)) << name;
    seen.insert(name);
  }
  // Six characters out of 62 give about 57 billion names, so even one repeat in 200 draws is very
  // unlikely. The bound lets up to nine pass and still catches a generator that is stuck or has a
  // small range.
  EXPECT_GT(seen.size(), 190u);
}

}  // namespace
}  // namespace fdi
