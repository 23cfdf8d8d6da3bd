// Removing a home as the user a developer runs the suite as, not as root: CTest
// runs this binary through setpriv when it is root (see CMakeLists.txt).
#include "support/tree_removal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "support/file_system.h"
#include "support/sandbox_home.h"

namespace fdi {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

void chmod_or_fail(const fs::path& path, mode_t mode) { ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path; }

class UnprivilegedRemoval : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(::geteuid(), 0u) << "root ignores permissions: run this as an ordinary user (CTest does)";
  }
  SandboxHome scratch_ = make_unique_directory(fs::temp_directory_path());
};

struct RefusingTree {
  const char* name;
  // Builds the tree inside home, given a directory outside it to point at.
  std::function<void(const fs::path& home, const fs::path& outside)> build;

  friend void PrintTo(const RefusingTree& tree, std::ostream* out) { *out << tree.name; }
};

class RefusingTrees : public UnprivilegedRemoval, public ::testing::WithParamInterface<RefusingTree> {};

TEST_P(RefusingTrees, AreRemovedWholeAndNothingOutsideChanges) {
  const fs::path home = scratch_.path() / "home";
  const fs::path outside = scratch_.path() / "outside";
  fs::create_directories(home);
  fs::create_directories(outside / "kept");
  write_file(outside / "kept" / "file", "outside");
  chmod_or_fail(outside / "kept", 0555);
  GetParam().build(home, outside);

  EXPECT_EQ(remove_tree(home), std::nullopt);
  EXPECT_FALSE(path_exists(home));
  EXPECT_TRUE(path_exists(outside / "kept" / "file"));
  EXPECT_EQ(mode_of(outside / "kept"), 0555u);
  EXPECT_EQ(mode_of(outside), 0755u & ~::umask(::umask(0)));
  chmod_or_fail(outside / "kept", 0755);
}

INSTANTIATE_TEST_SUITE_P(
    HomeContents, RefusingTrees,
    ::testing::Values(
        RefusingTree{"ReadOnlyDirectoryWithContent",
                     [](const fs::path& home, const fs::path&) {
                       fs::create_directories(home / "ro" / "sub");
                       write_file(home / "ro" / "sub" / "file", "x");
                       chmod_or_fail(home / "ro", 0500);
                     }},
        RefusingTree{"DirectoryWithNoPermissionAtAll",
                     [](const fs::path& home, const fs::path&) {
                       fs::create_directories(home / "none" / "sub");
                       write_file(home / "none" / "file", "x");
                       chmod_or_fail(home / "none", 0000);
                     }},
        RefusingTree{"FileInAReadOnlyUnsearchableDirectory",
                     [](const fs::path& home, const fs::path&) {
                       fs::create_directories(home / "r");
                       write_file(home / "r" / "file", "x");
                       chmod_or_fail(home / "r", 0400);
                     }},
        RefusingTree{"HomeItselfReadOnly",
                     [](const fs::path& home, const fs::path&) {
                       write_file(home / "file", "x");
                       chmod_or_fail(home, 0500);
                     }},
        RefusingTree{"LinkToADirectoryOutside",
                     [](const fs::path& home, const fs::path& outside) {
                       fs::create_directory_symlink(outside / "kept", home / "link");
                       fs::create_directory_symlink(outside, home / "parent_link");
                     }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UnprivilegedRemoval, AHomeThatStaysIsReportedWithItsReason) {
  // The directory holding the home refuses, and is outside the home: it must
  // not be touched, so the home stays, emptied.
  const fs::path parent = scratch_.path() / "locked";
  fs::create_directories(parent);
  static fs::path reported_home;
  static RemovalFailure reported_failure;
  report_homes_not_removed_to([](const fs::path& home, const RemovalFailure& failure) {
    reported_home = home;
    reported_failure = failure;
  });
  fs::path home_path;
  {
    const SandboxHome home = make_unique_directory(parent);
    home_path = home.path();
    fs::create_directories(home.path() / "sub");
    chmod_or_fail(parent, 0500);
  }
  report_homes_not_removed_to(nullptr);
  EXPECT_EQ(reported_home, home_path);
  EXPECT_EQ(reported_failure.path, home_path);
  EXPECT_EQ(reported_failure.reason, "Permission denied (os error 13)");
  EXPECT_EQ(mode_of(parent), 0500u);
  EXPECT_TRUE(path_exists(home_path));
  EXPECT_FALSE(path_exists(home_path / "sub"));
  chmod_or_fail(parent, 0700);
}

}  // namespace
}  // namespace fdi
