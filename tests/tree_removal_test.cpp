// Removing a home with permission bits in force, as for the user a developer
// runs the suite as: CTest runs this binary as root without capabilities when
// it is root (see CMakeLists.txt).
#include "support/os/tree_removal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/home/file_system.h"
#include "support/home/sandbox_home.h"
#include "support/lifetime/report_hooks.h"
#include "support/os/unique_fd.h"

namespace fdi {

void PrintTo(const RemovalFailure& failure, std::ostream* out) { *out << failure.path << ": " << failure.reason; }

namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

mode_t with_umask(mode_t mode) {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mode & ~mask;
}

void chmod_or_fail(const fs::path& path, mode_t mode) { ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path; }

class UnprivilegedRemoval : public ::testing::Test {
 protected:
  void SetUp() override {
    // Root with its capabilities opens a directory that forbids it; these
    // tests are about the ones that are refused.
    const fs::path probe = scratch_.path() / "probe";
    fs::create_directory(probe);
    chmod_or_fail(probe, 0);
    const UniqueFd opened(::open(probe.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    chmod_or_fail(probe, 0700);
    ASSERT_FALSE(opened) << "permission bits are not in force: run this as an ordinary user, or as root without "
                            "capabilities (CTest does)";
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
  EXPECT_EQ(mode_of(outside / "kept" / "file"), with_umask(0666));
  EXPECT_EQ(mode_of(outside / "kept"), 0555u);
  EXPECT_EQ(mode_of(outside), with_umask(0755));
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
        RefusingTree{"HomeItselfWithNoPermissionAtAll",
                     [](const fs::path& home, const fs::path&) {
                       fs::create_directories(home / "sub");
                       chmod_or_fail(home, 0000);
                     }},
        RefusingTree{"EachKindOfRefusalOneBelowTheOther",
                     [](const fs::path& home, const fs::path&) {
                       // Innermost first: a directory that refuses cannot be
                       // reached into afterwards.
                       const fs::path path = home / "a" / "b" / "c" / "d" / "e" / "f";
                       fs::create_directories(path);
                       const mode_t modes[] = {0500, 0400, 0300, 0100, 0000, 0000};
                       fs::path level = path;
                       for (int depth = 5; depth >= 0; --depth, level = level.parent_path()) {
                         write_file(level / "file", "x");
                         chmod_or_fail(level, modes[depth]);
                       }
                     }},
        RefusingTree{"LinksToADirectoryAndAFileOutside",
                     [](const fs::path& home, const fs::path& outside) {
                       fs::create_directory_symlink(outside / "kept", home / "link");
                       fs::create_directory_symlink(outside, home / "parent_link");
                       fs::create_symlink(outside / "kept" / "file", home / "file_link");
                     }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UnprivilegedRemoval, ATrailingSlashNamesTheSameHome) {
  for (const char* const slashes : {"/", "//"}) {
    const fs::path home = scratch_.path() / "home";
    fs::create_directories(home / "sub");
    write_file(home / "sub" / "file", "x");
    EXPECT_EQ(remove_tree(home.native() + slashes), std::nullopt) << slashes;
    EXPECT_FALSE(path_exists(home)) << slashes;
  }
}

// Even written with a trailing slash, which elsewhere would lead through it.
TEST_F(UnprivilegedRemoval, ARootThatIsALinkLosesTheLinkOnly) {
  const fs::path outside = scratch_.path() / "outside";
  fs::create_directories(outside / "sub");
  write_file(outside / "file", "outside");
  for (const char* const slashes : {"", "/"}) {
    const fs::path link = scratch_.path() / "link";
    fs::create_directory_symlink(outside, link);
    EXPECT_EQ(remove_tree(link.native() + slashes), std::nullopt) << slashes;
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(link))) << slashes;
    EXPECT_EQ(read_utf8_file(outside / "file"), "outside") << slashes;
    EXPECT_TRUE(path_exists(outside / "sub")) << slashes;
  }
}

// A path ending in "." or ".." names a directory through another: it is
// refused, and nothing is removed.
TEST_F(UnprivilegedRemoval, APathEndingInADotOrTwoIsRefused) {
  const fs::path home = scratch_.path() / "home";
  fs::create_directories(home / "sub");
  write_file(home / "sub" / "file", "kept");
  for (const fs::path& path : {home / ".", home / "sub" / "..", home / "sub" / "./"}) {
    const std::optional<RemovalFailure> failure = remove_tree(path);
    ASSERT_TRUE(failure.has_value()) << path;
    EXPECT_EQ(failure->reason, "Invalid argument (os error 22)") << path;
    EXPECT_EQ(read_utf8_file(home / "sub" / "file"), "kept") << path;
  }
}

// A home known by identity: another directory at its path (one that took
// its name, or its place) is named as not the home and left whole.
TEST_F(UnprivilegedRemoval, ADirectoryThatTookTheHomesPlaceIsLeftWhole) {
  const fs::path home = scratch_.path() / "home";
  fs::create_directories(home);
  struct stat made {};
  ASSERT_EQ(::stat(home.c_str(), &made), 0);
  const FileIdentity identity{made.st_dev, made.st_ino};
  fs::rename(home, scratch_.path() / "moved");
  fs::create_directories(home / "sub");
  write_file(home / "sub" / "file", "in its place");

  const std::optional<RemovalFailure> failure = remove_tree(home, identity);
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->path, home);
  EXPECT_EQ(failure->reason, "no longer the directory it was (moved away or replaced)");
  EXPECT_EQ(read_utf8_file(home / "sub" / "file"), "in its place");
}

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

// A home the CLI moved and then locked (mode 0): the suite can neither list it
// nor look up its parent through it. Renamed beside itself it is still found,
// by its identity, and removed; moved out of the directory it was made in it
// is reported, and stays.
struct LockedMovedHome {
  const char* name;
  bool out_of_its_directory;

  friend void PrintTo(const LockedMovedHome& moved, std::ostream* out) { *out << moved.name; }
};

class LockedMovedHomes : public UnprivilegedRemoval, public ::testing::WithParamInterface<LockedMovedHome> {};

TEST_P(LockedMovedHomes, AreRemovedWhereTheyWentOrReported) {
  static std::vector<std::string> heard;
  heard.clear();
  report_homes_not_removed_to([](const fs::path& home, const RemovalFailure& failure) {
    heard.push_back(home.native() + ": " + failure.path.native() + ": " + failure.reason);
  });
  fs::create_directory(scratch_.path() / "away");
  fs::path home;
  fs::path went;
  {
    const SandboxHome made = make_unique_directory(scratch_.path());
    home = made.path();
    write_file(home / "file", "x");
    went = GetParam().out_of_its_directory ? scratch_.path() / "away" / "home" : fs::path(home.native() + "-moved");
    fs::rename(home, went);
    chmod_or_fail(went, 0);
  }
  report_homes_not_removed_to(nullptr);
  if (GetParam().out_of_its_directory) {
    EXPECT_EQ(heard, std::vector<std::string>{home.native() + ": " + home.native() +
                                              ": the home was moved away, out of " + scratch_.path().native()});
    EXPECT_EQ(mode_of(went), 0u) << "the moved home was changed";
    chmod_or_fail(went, 0700);
  } else {
    EXPECT_EQ(heard, std::vector<std::string>{});
    EXPECT_FALSE(path_exists(went));
  }
  EXPECT_FALSE(path_exists(home));
}

INSTANTIATE_TEST_SUITE_P(Homes, LockedMovedHomes,
                         ::testing::Values(LockedMovedHome{"RenamedBesideItself", false},
                                           LockedMovedHome{"MovedOutOfItsDirectory", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Lowers this process's limit on open descriptors for as long as it lives.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t limit) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = limit;
    set_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

  bool set() const { return set_; }

 private:
  rlimit saved_{};
  bool set_ = false;
};

// A chain of depth directories named "d" under home, built through
// descriptors (its paths are far longer than PATH_MAX). Every hundredth level
// refuses writing and the last one refuses everything; the last holds a file.
void build_chain(const fs::path& home, int depth) {
  UniqueFd dir(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir) << home;
  for (int level = 1; level <= depth; ++level) {
    ASSERT_EQ(::mkdirat(dir.get(), "d", 0700), 0) << level;
    UniqueFd next(::openat(dir.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(next) << level;
    if (level % 100 == 0) {
      ASSERT_EQ(::fchmod(dir.get(), 0500), 0);
    }
    dir = std::move(next);
  }
  const UniqueFd file(::openat(dir.get(), "file", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(file);
  ASSERT_EQ(::fchmod(dir.get(), 0), 0);
}

TEST_F(UnprivilegedRemoval, ATenThousandDeepChainGoesUnderASixtyFourDescriptorLimit) {
  const fs::path home = scratch_.path() / "home";
  fs::create_directory(home);
  build_chain(home, 10'000);
  if (HasFatalFailure()) return;
  const DescriptorLimit limit(64);
  ASSERT_TRUE(limit.set());
  EXPECT_EQ(remove_tree(home), std::nullopt);
  EXPECT_FALSE(path_exists(home));
}

// While the tree is removed, another thread keeps swapping a directory that
// refuses (so removal must change its mode) with a link to something outside:
// a mode changed through a name could land on the link's target.
TEST_F(UnprivilegedRemoval, SwappingARefusingDirectoryWithALinkChangesNothingOutside) {
  const fs::path outside_file = scratch_.path() / "outside_file";
  const fs::path outside_dir = scratch_.path() / "outside_dir";
  write_file(outside_file, "outside");
  chmod_or_fail(outside_file, 0440);
  fs::create_directory(outside_dir);
  chmod_or_fail(outside_dir, 0550);
  for (int round = 0; round < 400; ++round) {
    const fs::path home = scratch_.path() / "home";
    fs::create_directories(home / "refusing" / "sub");
    write_file(home / "refusing" / "file", "x");
    chmod_or_fail(home / "refusing" / "sub", 0);
    chmod_or_fail(home / "refusing", 0);
    fs::create_symlink(round % 2 == 0 ? outside_file : outside_dir, home / "link");
    const std::string refusing = (home / "refusing").native();
    const std::string link = (home / "link").native();
    std::atomic<bool> done{false};
    std::atomic<int> swaps{0};
    std::thread swapper([&] {
      while (!done.load(std::memory_order_relaxed)) {
        ::renameat2(AT_FDCWD, refusing.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
        swaps.fetch_add(1, std::memory_order_relaxed);
      }
    });
    // Starting a thread takes longer than removing this small tree.
    while (swaps.load(std::memory_order_relaxed) < 1 + round % 3) std::this_thread::yield();
    remove_tree(home);
    done = true;
    swapper.join();
    ASSERT_EQ(mode_of(outside_file), 0440u) << "round " << round;
    ASSERT_EQ(mode_of(outside_dir), 0550u) << "round " << round;
    // Swapped at the wrong moment, an entry may stay; alone, removal finishes.
    ASSERT_EQ(remove_tree(home), std::nullopt) << "round " << round;
    ASSERT_FALSE(path_exists(home)) << "round " << round;
  }
  EXPECT_EQ(read_utf8_file(outside_file), "outside");
  chmod_or_fail(outside_dir, 0750);
}

// What vanishes under the walk (another thread removes the same tree) was
// going anyway: it is no failure.
TEST_F(UnprivilegedRemoval, EntriesThatVanishDuringTheWalkAreNoFailure) {
  for (int round = 0; round < 20; ++round) {
    const fs::path home = scratch_.path() / "home";
    for (int d = 0; d < 40; ++d) {
      const fs::path dir = home / std::to_string(d) / "nested";
      fs::create_directories(dir);
      for (int f = 0; f < 20; ++f) write_file(dir / std::to_string(f), "x");
      write_file(dir.parent_path() / "file", "x");
    }
    std::thread remover([&] {
      // From the other end of the listing, so the two meet on the way.
      for (int d = 39; d >= 0; --d) {
        std::error_code ignored;
        fs::remove_all(home / std::to_string(d), ignored);
      }
    });
    const std::optional<RemovalFailure> failure = remove_tree(home);
    remover.join();
    ASSERT_EQ(failure, std::nullopt) << "round " << round << ": " << failure->path << ": " << failure->reason;
    ASSERT_FALSE(path_exists(home));
  }
}

// A directory moved out of the home while the walk is inside it: the walk
// finishes what it had started there, but going back up it must not take the
// new parent for the old one, nor remove anything there.
TEST_F(UnprivilegedRemoval, ADirectoryMovedOutDuringTheWalkIsNotFollowedOut) {
  const fs::path home = scratch_.path() / "home";
  const fs::path outside = scratch_.path() / "outside";
  fs::create_directories(home / "a" / "b");
  fs::create_directories(outside);
  write_file(outside / "kept", "outside");
  for (int f = 0; f < 20'000; ++f) write_file(home / "a" / "b" / std::to_string(f), "");
  const UniqueFd watch(::inotify_init1(IN_CLOEXEC));
  ASSERT_TRUE(watch);
  ASSERT_GE(::inotify_add_watch(watch.get(), (home / "a" / "b").c_str(), IN_DELETE), 0);
  std::thread mover([&] {
    alignas(inotify_event) char event[sizeof(inotify_event) + NAME_MAX + 1];
    if (::read(watch.get(), event, sizeof event) > 0) fs::rename(home / "a" / "b", outside / "b");
  });
  const std::optional<RemovalFailure> failure = remove_tree(home);
  mover.join();
  EXPECT_EQ(failure, std::nullopt);
  EXPECT_FALSE(path_exists(home));
  EXPECT_TRUE(path_exists(outside / "b"));
  EXPECT_EQ(read_utf8_file(outside / "kept"), "outside");
}

// The same a level further up: the parent of the directory being emptied is
// moved out. Going back up, ".." is still that parent, but it no longer hangs
// in the home, and what it holds is left alone.
TEST_F(UnprivilegedRemoval, AParentMovedOutDuringTheWalkIsNotFollowedOut) {
  const fs::path home = scratch_.path() / "home";
  const fs::path outside = scratch_.path() / "outside";
  fs::create_directories(home / "a" / "b");
  fs::create_directories(outside);
  constexpr int kSiblings = 200;
  for (int i = 0; i < kSiblings; ++i) {
    fs::create_directories(home / "a" / ("c" + std::to_string(i)));
    write_file(home / "a" / ("c" + std::to_string(i)) / "kept", "x");
  }
  for (int f = 0; f < 20'000; ++f) write_file(home / "a" / "b" / std::to_string(f), "");
  const auto siblings_left = [&] {
    int left = 0;
    for (int i = 0; i < kSiblings; ++i) left += path_exists(outside / "a" / ("c" + std::to_string(i)) / "kept");
    return left;
  };
  const UniqueFd watch(::inotify_init1(IN_CLOEXEC));
  ASSERT_TRUE(watch);
  ASSERT_GE(::inotify_add_watch(watch.get(), (home / "a" / "b").c_str(), IN_DELETE), 0);
  int left_at_the_move = -1;
  std::thread mover([&] {
    alignas(inotify_event) char event[sizeof(inotify_event) + NAME_MAX + 1];
    if (::read(watch.get(), event, sizeof event) <= 0) return;
    fs::rename(home / "a", outside / "a");
    left_at_the_move = siblings_left();
  });
  const std::optional<RemovalFailure> failure = remove_tree(home);
  mover.join();
  ASSERT_GE(left_at_the_move, 0) << "the move never happened";
  EXPECT_EQ(failure, std::nullopt);
  EXPECT_FALSE(path_exists(home));
  EXPECT_TRUE(path_exists(outside / "a" / "b"));
  EXPECT_EQ(siblings_left(), left_at_the_move) << "removed outside the home after the move";
}

// Moved beside the home, the directory being emptied has a parent that looks
// right for the home's: going back up, the walk must see that it is not the
// home, and leave alone what the other directory holds under the home's names.
TEST_F(UnprivilegedRemoval, ADirectoryMovedBesideTheHomeDoesNotMakeItsNewParentTheHome) {
  const fs::path home = scratch_.path() / "home";
  const fs::path beside = scratch_.path() / "beside";
  fs::create_directories(home / "a");
  constexpr int kNames = 200;
  for (int i = 0; i < kNames; ++i) {
    write_file(home / ("c" + std::to_string(i)), "home");
    fs::create_directories(beside / ("c" + std::to_string(i)));
    write_file(beside / ("c" + std::to_string(i)) / "kept", "beside");
  }
  for (int f = 0; f < 20'000; ++f) write_file(home / "a" / std::to_string(f), "");
  const UniqueFd watch(::inotify_init1(IN_CLOEXEC));
  ASSERT_TRUE(watch);
  ASSERT_GE(::inotify_add_watch(watch.get(), (home / "a").c_str(), IN_DELETE), 0);
  bool moved = false;
  std::thread mover([&] {
    alignas(inotify_event) char event[sizeof(inotify_event) + NAME_MAX + 1];
    if (::read(watch.get(), event, sizeof event) <= 0) return;
    fs::rename(home / "a", beside / "a");
    moved = true;
  });
  const std::optional<RemovalFailure> failure = remove_tree(home);
  mover.join();
  ASSERT_TRUE(moved) << "the move never happened";
  EXPECT_EQ(failure, std::nullopt);
  EXPECT_FALSE(path_exists(home));
  int kept = 0;
  for (int i = 0; i < kNames; ++i) kept += path_exists(beside / ("c" + std::to_string(i)) / "kept");
  EXPECT_EQ(kept, kNames) << "removed beside the home";
}

struct MountedDirectory {
  const char* name;
  // Makes the directory to mount inside the home, outside it; its file "kept"
  // must stay. Empty when this machine has no such place.
  std::function<fs::path(const fs::path& scratch, std::optional<SandboxHome>& made)> make_source;

  friend void PrintTo(const MountedDirectory& mount, std::ostream* out) { *out << mount.name; }
};

class MountInsideTheHome : public UnprivilegedRemoval, public ::testing::WithParamInterface<MountedDirectory> {};

// In a child, in a user and mount namespace of its own (so that no privilege
// is needed and the mount ends with it), the directory is bind-mounted at
// home/a/b/m and the home removed. The result comes back as "path\0reason",
// or "skip\0reason" when the namespace or the mount cannot be had here.
std::string remove_with_a_mount(const fs::path& home, const fs::path& source, const fs::path& mount_point) {
  Pipe pipe = make_pipe();
  const pid_t child = ::fork();
  if (child == 0) {
    const int out = pipe.write_end.get();
    const auto send = [out](const std::string& text) {
      for (std::size_t at = 0; at < text.size();) {
        const ssize_t n = ::write(out, text.data() + at, text.size() - at);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
      ::_exit(0);
    };
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
      send(std::string("skip\0", 5) + "no user and mount namespace: " + std::strerror(errno));
    }
    ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    if (::mount(source.c_str(), mount_point.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      send(std::string("skip\0", 5) + "no bind mount: " + std::strerror(errno));
    }
    const std::optional<RemovalFailure> failure = remove_tree(home);
    send(failure ? failure->path.native() + '\0' + failure->reason : std::string("removed"));
  }
  pipe.write_end.reset();
  std::string result;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipe.read_end.get(), buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    result.append(buffer, static_cast<std::size_t>(n));
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return result;
}

TEST_P(MountInsideTheHome, IsNeitherEnteredNorRemovedAndTheHomeStays) {
  std::optional<SandboxHome> made;
  const fs::path source = GetParam().make_source(scratch_.path(), made);
  if (source.empty()) GTEST_SKIP() << "no such place on this machine";
  write_file(source / "kept", "outside");
  const fs::path home = scratch_.path() / "home";
  const fs::path mount_point = home / "a" / "b" / "m";
  fs::create_directories(mount_point);
  write_file(home / "a" / "file", "x");
  fs::create_directories(home / "c");
  write_file(home / "c" / "file", "x");

  const std::string result = remove_with_a_mount(home, source, mount_point);
  const std::size_t separator = result.find('\0');
  ASSERT_NE(separator, std::string::npos) << result;
  if (result.substr(0, separator) == "skip") GTEST_SKIP() << result.substr(separator + 1);
  EXPECT_EQ(result.substr(0, separator), mount_point.native());
  EXPECT_EQ(result.substr(separator + 1), "a mount point (another file system or a bind mount is mounted there)");
  EXPECT_EQ(read_utf8_file(source / "kept"), "outside");
  EXPECT_TRUE(path_exists(mount_point));
  EXPECT_FALSE(path_exists(home / "a" / "file"));
  EXPECT_FALSE(path_exists(home / "c"));
}

// zib may mount something over its home itself: what is mounted there is not
// the home's to remove.
TEST_P(MountInsideTheHome, OverTheHomeItselfIsNotEntered) {
  std::optional<SandboxHome> made;
  const fs::path source = GetParam().make_source(scratch_.path(), made);
  if (source.empty()) GTEST_SKIP() << "no such place on this machine";
  write_file(source / "kept", "outside");
  fs::create_directories(source / "sub" / "deep");
  const fs::path home = scratch_.path() / "home";
  fs::create_directories(home);

  const std::string result = remove_with_a_mount(home, source, home);
  const std::size_t separator = result.find('\0');
  ASSERT_NE(separator, std::string::npos) << result;
  if (result.substr(0, separator) == "skip") GTEST_SKIP() << result.substr(separator + 1);
  EXPECT_EQ(result.substr(0, separator), home.native());
  EXPECT_EQ(result.substr(separator + 1), "a mount point (another file system or a bind mount is mounted there)");
  EXPECT_EQ(read_utf8_file(source / "kept"), "outside");
  EXPECT_TRUE(path_exists(source / "sub" / "deep"));
}

INSTANTIATE_TEST_SUITE_P(
    MountedDirectories, MountInsideTheHome,
    ::testing::Values(
        MountedDirectory{"OnAnotherFileSystem",
                         [](const fs::path& scratch, std::optional<SandboxHome>& made) -> fs::path {
                           struct stat shm {};
                           struct stat here {};
                           if (::stat("/dev/shm", &shm) != 0 || ::stat(scratch.c_str(), &here) != 0 ||
                               shm.st_dev == here.st_dev) {
                             return {};
                           }
                           made.emplace(make_unique_directory("/dev/shm"));
                           return made->path();
                         }},
        // Same device as the home: only the mount tells it apart.
        MountedDirectory{"OfTheHomesOwnFileSystem",
                         [](const fs::path& scratch, std::optional<SandboxHome>&) -> fs::path {
                           fs::create_directory(scratch / "outside");
                           return scratch / "outside";
                         }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace fdi
