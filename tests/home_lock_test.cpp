// Each home is marked by a lock file beside it, held while its suite lives; a
// later suite removes the homes whose lock nobody holds, and nothing else.
#include "support/os/home_lock.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <vector>

#include "support/home/file_system.h"
#include "support/home/sandbox_home.h"
#include "support/lifetime/report_hooks.h"
#include "support/os/tree_removal.h"
#include "support/os/unique_fd.h"
#include "tests/said_in_a_child.h"
#include "tests/suite_runs.h"

namespace fdi {
namespace {

namespace fs = std::filesystem;

FileIdentity identity_of(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return FileIdentity{status.st_dev, status.st_ino};
}

// Whether some open file description holds a lock on the file: one of our own
// is refused it then, as another process would be.
bool held_by_someone(const fs::path& file) {
  const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(fd) << file;
  return ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

bool present(const fs::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

TEST(HomeLock, MarksEachHomeBesideItHeldAndFilledAndGoesWithIt) {
  const SandboxHome parent = make_unique_directory(fs::temp_directory_path());
  fs::path home;
  fs::path lock;
  {
    const SandboxHome made = make_unique_directory(parent.path());
    home = made.path();
    lock = home;
    lock += ".lock";
    ASSERT_TRUE(fs::is_regular_file(lock));
    EXPECT_EQ(test_support::file_bytes(lock), "file_drop_integration home\n" + std::to_string(identity_of(home).device) + " " +
                                  std::to_string(identity_of(home).inode) + "\n");
    EXPECT_TRUE(held_by_someone(lock));
    struct stat status {};
    ASSERT_EQ(::stat(lock.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    // The home holds what its case puts there, and nothing of the mark.
    EXPECT_EQ(list_directory(home, SIZE_MAX).entries, std::vector<fs::path>{});
  }
  EXPECT_FALSE(present(home));
  EXPECT_FALSE(present(lock));
  EXPECT_EQ(list_directory(parent.path(), SIZE_MAX).entries, std::vector<fs::path>{});
}

// A name whose lock file exists is a dead suite's until a reclaim takes the
// file away: the home made under it is given up and the name drawn anew.
TEST(HomeLock, ANameWhoseLockFileExistsIsDrawnAnew) {
  const SandboxHome parent = make_unique_directory(fs::temp_directory_path());
  write_file(parent.path() / ".tmpTAKEN1.lock", "unfinished");
  const char* names[] = {".tmpTAKEN1", ".tmpFresh1"};
  int drawn = 0;
  const SandboxHome made = make_unique_directory(parent.path(), [&] { return names[drawn++]; });
  EXPECT_EQ(drawn, 2);
  EXPECT_EQ(made.path(), parent.path() / ".tmpFresh1");
  EXPECT_FALSE(present(parent.path() / ".tmpTAKEN1"));
  EXPECT_EQ(test_support::file_bytes(parent.path() / ".tmpTAKEN1.lock"), "unfinished");
}

// The first home a process makes in a directory reclaims it first.
TEST(HomeLock, TheFirstHomeInADirectoryRemovesTheHomesOfDeadSuitesThere) {
  const SandboxHome parent = make_unique_directory(fs::temp_directory_path());
  const fs::path dead = parent.path() / ".tmpDead01";
  create_directory_tree(dead / "work");
  write_file(dead / "work" / "left", "x");
  write_file(parent.path() / ".tmpDead01.lock", home_lock_text(identity_of(dead)));
  const SandboxHome made = make_unique_directory(parent.path());
  EXPECT_FALSE(present(dead));
  EXPECT_FALSE(present(parent.path() / ".tmpDead01.lock"));
  EXPECT_TRUE(present(made.path()));
}

// What a reclaim meets beside a home, and what it must do about it. Each row
// starts from a home ".tmpHome01" holding a file, marked by ".tmpHome01.lock"
// with a finished mark nobody holds, and changes one thing.
struct Planted {
  fs::path parent;
  fs::path home;
  fs::path lock;
  fs::path outside;  // a directory beside the parent, holding "kept"
};

struct ReclaimCase {
  const char* name;
  void (*change)(const Planted&);
  bool home_gone;
  bool lock_gone;
  std::size_t counted;  // homes the reclaim says it removed

  friend void PrintTo(const ReclaimCase& row, std::ostream* out) { *out << row.name; }
};

class Reclaim : public ::testing::TestWithParam<ReclaimCase> {};

// Holds the lock of the file while the test runs, as a living suite would.
std::optional<UniqueFd> holder;

void hold(const fs::path& lock) {
  UniqueFd fd(::open(lock.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(fd.get(), LOCK_EX | LOCK_NB), 0);
  holder = std::move(fd);
}

void mark(const Planted& p, const std::string& text) { write_file(p.lock, text); }

TEST_P(Reclaim, RemovesOnlyTheHomesOfDeadSuitesAndTheirMarks) {
  const SandboxHome scratch = make_unique_directory(fs::temp_directory_path());
  Planted p{scratch.path() / "tmp", scratch.path() / "tmp" / ".tmpHome01", scratch.path() / "tmp" / ".tmpHome01.lock",
            scratch.path() / "outside"};
  create_directory_tree(p.home / "work");
  write_file(p.home / "work" / "file", "x");
  create_directory_tree(p.outside);
  write_file(p.outside / "kept", "outside");
  mark(p, home_lock_text(identity_of(p.home)));
  GetParam().change(p);

  const std::size_t removed = reclaim_abandoned_homes(p.parent);
  holder.reset();

  EXPECT_EQ(!present(p.home), GetParam().home_gone);
  EXPECT_EQ(!present(p.lock), GetParam().lock_gone);
  EXPECT_EQ(removed, GetParam().counted);
  EXPECT_EQ(test_support::file_bytes(p.outside / "kept"), "outside");
}

std::string with_inode_off_by_one(const fs::path& home) {
  const FileIdentity identity = identity_of(home);
  return home_lock_text(FileIdentity{identity.device, identity.inode + 1});
}

INSTANTIATE_TEST_SUITE_P(
    HomeLock, Reclaim,
    ::testing::Values(
        ReclaimCase{"Abandoned", [](const Planted&) {}, true, true, 1},
        ReclaimCase{"HeldByALivingSuite", [](const Planted& p) { hold(p.lock); }, false, false, 0},
        ReclaimCase{"Unfinished",
                    [](const Planted& p) { mark(p, "file_drop_integration home\n"); }, false, false, 0},
        ReclaimCase{"Empty", [](const Planted& p) { mark(p, ""); }, false, false, 0},
        ReclaimCase{"CutBeforeItsLastNewline",
                    [](const Planted& p) {
                      std::string text = home_lock_text(identity_of(p.home));
                      text.pop_back();
                      mark(p, text);
                    },
                    false, false, 0},
        ReclaimCase{"OneByteLonger",
                    [](const Planted& p) { mark(p, home_lock_text(identity_of(p.home)) + "\n"); }, false, false, 0},
        ReclaimCase{"HeaderOneLetterOff",
                    [](const Planted& p) {
                      std::string text = home_lock_text(identity_of(p.home));
                      text[0] = 'F';
                      mark(p, text);
                    },
                    false, false, 0},
        ReclaimCase{"ANegativeDevice",
                    [](const Planted& p) {
                      mark(p, "file_drop_integration home\n-" + std::to_string(identity_of(p.home).device) + " " +
                                  std::to_string(identity_of(p.home).inode) + "\n");
                    },
                    false, false, 0},
        // Another directory took the name once the home was gone: it stays,
        // and only the mark goes.
        ReclaimCase{"NamingAnotherDirectory",
                    [](const Planted& p) { mark(p, with_inode_off_by_one(p.home)); }, false, true, 0},
        ReclaimCase{"ItsHomeGone", [](const Planted& p) { fs::remove_all(p.home); }, true, true, 0},
        ReclaimCase{"ItsHomeReplacedByALinkToAFolderOutside",
                    [](const Planted& p) {
                      fs::rename(p.home, p.parent / "elsewhere");
                      fs::create_directory_symlink(p.outside, p.home);
                    },
                    false, true, 0},
        ReclaimCase{"ALinkToAFinishedMark",
                    [](const Planted& p) {
                      fs::rename(p.lock, p.outside / "mark");
                      fs::create_symlink(p.outside / "mark", p.lock);
                    },
                    false, false, 0},
        ReclaimCase{"AFifo",
                    [](const Planted& p) {
                      fs::remove(p.lock);
                      ASSERT_EQ(::mkfifo(p.lock.c_str(), 0600), 0);
                    },
                    false, false, 0},
        ReclaimCase{"ADirectory",
                    [](const Planted& p) {
                      fs::remove(p.lock);
                      fs::create_directory(p.lock);
                    },
                    false, false, 0},
        ReclaimCase{"NamedWithoutItsSuffix",
                    [](const Planted& p) { fs::rename(p.lock, p.parent / ".tmpHome01.loc"); }, false, true, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The names of the files in a directory opened since the watch began
// (inotify's IN_OPEN): an open of a FIFO wakes its writers, whatever comes
// after it.
class OpenWatch {
 public:
  explicit OpenWatch(const fs::path& directory) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_TRUE(fd_ && ::inotify_add_watch(fd_.get(), directory.c_str(), IN_OPEN) >= 0) << std::strerror(errno);
  }

  std::set<std::string> opened() const {
    std::set<std::string> names;
    alignas(inotify_event) char buffer[64 * 1024];
    for (ssize_t got; (got = ::read(fd_.get(), buffer, sizeof buffer)) > 0;) {
      for (char* at = buffer; at < buffer + got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        if (event->len > 0) names.insert(event->name);
        at += sizeof(inotify_event) + event->len;
      }
    }
    return names;
  }

 private:
  UniqueFd fd_;
};

// Only names a home's mark has are looked into: one character off, a
// finished mark and its home are left as they are, never opened.
TEST(HomeLock, OnlyAHomesOwnNameIsReclaimed) {
  const SandboxHome scratch = make_unique_directory(fs::temp_directory_path());
  struct Name {
    const char* home;
    bool reclaimed;
  };
  for (const Name& name : {Name{".tmpAb3De9", true}, Name{".tmpAb3De90", false}, Name{".tmpAb3De", false},
                           Name{".tmpAb3-e9", false}, Name{"xtmpAb3De9", false}, Name{".tmpAb3D\xc3\xa9", false}}) {
    SCOPED_TRACE(name.home);
    const fs::path home = scratch.path() / name.home;
    fs::path lock = home;
    lock += ".lock";
    create_directory_tree(home);
    write_file(lock, home_lock_text(identity_of(home)));
    const OpenWatch watch(scratch.path());
    EXPECT_EQ(reclaim_abandoned_homes(scratch.path()), name.reclaimed ? 1u : 0u);
    EXPECT_EQ(watch.opened().contains(lock.filename().native()), name.reclaimed);
    EXPECT_EQ(present(home), !name.reclaimed);
    EXPECT_EQ(present(lock), !name.reclaimed);
    fs::remove_all(home);
    fs::remove(lock);
  }
}

// A FIFO by a mark's name is never opened: a writer blocked in its open would
// be woken, and what it wrote thrown away. Nor is a socket by such a name, or
// another program's regular file by a name that only ends as a mark's.
TEST(HomeLock, AFifoByAMarksNameIsNeverOpened) {
  const SandboxHome scratch = make_unique_directory(fs::temp_directory_path());
  const fs::path fifo = scratch.path() / ".tmpFifo01.lock";
  create_directory_tree(scratch.path() / ".tmpFifo01");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  write_file(scratch.path() / "other.lock", "theirs");
  const fs::path socket_path = scratch.path() / ".tmpSock01.lock";
  const UniqueFd listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A temporary directory too deep for a socket's name leaves the socket out.
  if (socket_path.native().size() < sizeof address.sun_path) {
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.native().size() + 1);
    ASSERT_EQ(::bind(listening.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  }
  const OpenWatch watch(scratch.path());
  EXPECT_EQ(reclaim_abandoned_homes(scratch.path()), 0u);
  EXPECT_EQ(watch.opened(), std::set<std::string>{});
  EXPECT_TRUE(present(scratch.path() / ".tmpFifo01"));
  EXPECT_TRUE(present(fifo));
}

// What another user made is never a reclaim's, however dead its suite looks.
TEST(HomeLock, AnotherUsersMarkOrHomeIsLeftAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user takes root";
  constexpr uid_t kAnotherUser = 54321;
  const SandboxHome scratch = make_unique_directory(fs::temp_directory_path());
  for (const bool theirs_is_the_mark : {true, false}) {
    SCOPED_TRACE(theirs_is_the_mark ? "their mark" : "their home");
    const fs::path home = scratch.path() / (theirs_is_the_mark ? ".tmpTheirs" : ".tmpTheir2");
    fs::path lock = home;
    lock += ".lock";
    create_directory_tree(home);
    write_file(lock, home_lock_text(identity_of(home)));
    ASSERT_EQ(::chown((theirs_is_the_mark ? lock : home).c_str(), kAnotherUser, kAnotherUser), 0);
    EXPECT_EQ(reclaim_abandoned_homes(scratch.path()), 0u);
    EXPECT_TRUE(present(home));
    // A mark of ours whose home is not ours has nothing to mark: it goes.
    EXPECT_EQ(present(lock), theirs_is_the_mark);
  }
}

// What a child says instead when what its test needs cannot be had here.
constexpr std::string_view kSkip = "skip: ";

bool write_text(const char* file, const std::string& text) {
  const UniqueFd fd(::open(file, O_WRONLY | O_CLOEXEC));
  return fd && write_all(fd.get(), text);
}

// Puts the calling process (a child: a user namespace takes a single thread)
// in a mount namespace of its own, whose mounts end with it. Root's own when
// it may; else inside a user namespace that maps this user and group to
// themselves, so that what the user owns is still its own in there, as a
// reclaim asks. Empty, or why not.
std::string enter_a_mount_namespace() {
  const std::string user = std::to_string(::geteuid());
  const std::string group = std::to_string(::getegid());
  if (::unshare(CLONE_NEWNS) != 0) {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
      return std::string(kSkip) + "no user and mount namespace here: " + std::strerror(errno);
    }
    if (!write_text("/proc/self/setgroups", "deny") || !write_text("/proc/self/uid_map", user + " " + user + " 1") ||
        !write_text("/proc/self/gid_map", group + " " + group + " 1")) {
      return std::string(kSkip) + "cannot map this user into a namespace of its own: " + std::strerror(errno);
    }
  }
  // Else a mount made here could reach the namespace this one came from.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string(kSkip) + "cannot make the mounts private: " + std::strerror(errno);
  }
  return "";
}

// A tmpfs mounted at point, a directory it makes, in the calling process's
// mount namespace: its removal is refused (EBUSY), to root as to anyone.
std::string mount_a_tmpfs(const fs::path& point) {
  fs::create_directories(point);
  if (::mount("tmpfs", point.c_str(), "tmpfs", 0, "size=64k") != 0) {
    return std::string(kSkip) + "no tmpfs mount here: " + std::strerror(errno);
  }
  write_file(point / "on_the_mount", "x");
  return "";
}

// A user id no account has: an ordinary user, whom permission bits bind.
constexpr uid_t kOrdinaryUser = 54322;

fs::path mark_of(const fs::path& home) {
  fs::path lock = home;
  lock += kHomeLockSuffix;
  return lock;
}

// What an abandoned home may hold that no reclaim can remove. Each row makes
// one entry of the home ".tmpStay01" refuse its removal, in a way that binds
// root too, in the child that reclaims.
struct Refusal {
  const char* name;
  // First in the child of the first reclaim, given the directory reclaimed
  // and the home: makes an entry of the home refuse. Empty, or kSkip and why
  // it cannot be had here.
  std::string (*refuse)(const fs::path& parent, const fs::path& home);
  // Then, in the child of every reclaim: becomes who reclaims, and says the
  // directory to reclaim as that user names it (or kSkip and why not).
  std::string (*reclaimer)(const fs::path& parent);
  // In the test, between the two reclaims: takes the refusal away.
  void (*give_way)(const fs::path& home);
  const char* refusing;  // the entry that refuses, below the home

  friend void PrintTo(const Refusal& row, std::ostream* out) { *out << row.name; }
};

class ReclaimPastARefusal : public ::testing::TestWithParam<Refusal> {};

// The count is of homes removed: the one that stays is not in it and keeps
// its mark, for the next suite, which then removes and counts it; the home
// beside it that could go went, with its mark, and is counted.
TEST_P(ReclaimPastARefusal, LeavesTheHomeMarkedAndUncountedUntilItCanGo) {
  const Refusal& row = GetParam();
  const SandboxHome scratch = make_unique_directory(fs::temp_directory_path());
  const fs::path parent = scratch.path() / "tmp";
  const fs::path stays = parent / ".tmpStay01";
  const fs::path goes = parent / ".tmpGoes01";
  for (const fs::path& home : {stays, goes}) {
    create_directory_tree(home / "work");
    write_file(home / "work" / "file", "x");
    write_file(mark_of(home), home_lock_text(identity_of(home)));
  }
  const std::string stays_mark = test_support::file_bytes(mark_of(stays));
  const auto reclaim_in_a_child = [&](bool refusing) {
    return test_support::said_in_a_child([&] {
      if (refusing) {
        if (std::string why = row.refuse(parent, stays); !why.empty()) return why;
      }
      const std::string directory = row.reclaimer(parent);
      if (directory.starts_with(kSkip)) return directory;
      return std::to_string(reclaim_abandoned_homes(directory));
    });
  };

  const std::string first = reclaim_in_a_child(true);
  if (first.starts_with(kSkip)) GTEST_SKIP() << first.substr(kSkip.size());
  EXPECT_EQ(first, "1") << "homes said to be removed";
  EXPECT_TRUE(present(stays / row.refusing));
  EXPECT_FALSE(present(stays / "work" / "file")) << "the rest of the home was not removed";
  EXPECT_EQ(test_support::file_bytes(mark_of(stays)), stays_mark);
  EXPECT_FALSE(present(goes));
  EXPECT_FALSE(present(mark_of(goes)));

  row.give_way(stays);
  EXPECT_EQ(reclaim_in_a_child(false), "1") << "homes said to be removed once nothing refused";
  EXPECT_FALSE(present(stays));
  EXPECT_FALSE(present(mark_of(stays)));
}

INSTANTIATE_TEST_SUITE_P(
    HomeLock, ReclaimPastARefusal,
    ::testing::Values(
        // A mount point is refused its removal, to root as to anyone; the mount
        // ends with the child's namespace, which is what gives way.
        Refusal{"AMountPoint",
                [](const fs::path&, const fs::path& home) {
                  if (std::string why = enter_a_mount_namespace(); !why.empty()) return why;
                  return mount_a_tmpfs(home / "work" / "m");
                },
                [](const fs::path& parent) { return parent.native(); }, [](const fs::path&) {}, "work/m"},
        // An ordinary user cannot remove a file from another user's directory,
        // nor give that directory the permissions a removal would take.
        Refusal{"AnotherUsersDirectoryForAnOrdinaryUser",
                [](const fs::path& parent, const fs::path& home) -> std::string {
                  std::vector<fs::path> given = {parent};
                  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(parent)) {
                    given.push_back(entry.path());
                  }
                  for (const fs::path& path : given) {
                    if (::lchown(path.c_str(), kOrdinaryUser, kOrdinaryUser) != 0) {
                      return std::string(kSkip) + "giving a file to another user takes root: " + std::strerror(errno);
                    }
                  }
                  create_directory_tree(home / "work" / "theirs");
                  write_file(home / "work" / "theirs" / "file", "root's");
                  return "";
                },
                [](const fs::path& parent) -> std::string {
                  // In the directory first: the way to it may be closed to
                  // that user (a temporary directory under /root).
                  if (::chdir(parent.c_str()) != 0 || ::setgroups(0, nullptr) != 0 ||
                      ::setresgid(kOrdinaryUser, kOrdinaryUser, kOrdinaryUser) != 0 ||
                      ::setresuid(kOrdinaryUser, kOrdinaryUser, kOrdinaryUser) != 0) {
                    return std::string(kSkip) + "cannot become an ordinary user: " + std::strerror(errno);
                  }
                  return ".";
                },
                [](const fs::path& home) {
                  for (const fs::path& entry : {home / "work" / "theirs", home / "work" / "theirs" / "file"}) {
                    ASSERT_EQ(::lchown(entry.c_str(), kOrdinaryUser, kOrdinaryUser), 0) << entry;
                  }
                },
                "work/theirs/file"}),
    [](const auto& info) { return std::string(info.param.name); });

// A home that cannot go when its case ends is told to the reporter, with
// the entry that refused, and keeps its mark: the next suite's reclaim
// removes it. The home beside it, which could go, takes its mark along and is
// not told.
TEST(HomeLock, AHomeThatCannotGoWhenItsCaseEndsIsToldAndLeftMarkedForTheNextSuite) {
  const SandboxHome scratch = make_unique_directory(fs::temp_directory_path());
  const fs::path parent = scratch.path() / "tmp";
  create_directory_tree(parent);
  const fs::path stays = parent / ".tmpStay01";
  const fs::path goes = parent / ".tmpGoes01";
  const std::string heard = test_support::said_in_a_child([&] {
    if (std::string why = enter_a_mount_namespace(); !why.empty()) return why;
    static std::string told;
    report_homes_not_removed_to([](const fs::path& home, const RemovalFailure& failure) {
      told += home.native() + ": " + failure.path.native() + ": " + failure.reason + "\n";
    });
    {
      const std::vector<std::string> names = {stays.filename().native(), goes.filename().native()};
      std::size_t drawn = 0;
      const auto next_name = [&] { return names.at(drawn++); };
      const SandboxHome stay = make_unique_directory(parent, next_name);
      const SandboxHome go = make_unique_directory(parent, next_name);
      write_file(stay.path() / "file", "x");
      write_file(go.path() / "file", "x");
      if (std::string why = mount_a_tmpfs(stay.path() / "work" / "m"); !why.empty()) return why;
    }
    return told;
  });
  if (heard.starts_with(kSkip)) GTEST_SKIP() << heard.substr(kSkip.size());
  EXPECT_EQ(heard, stays.native() + ": " + (stays / "work" / "m").native() +
                       ": a mount point (another file system or a bind mount is mounted there)\n");
  EXPECT_TRUE(present(stays / "work" / "m"));
  EXPECT_FALSE(present(stays / "file")) << "the rest of the home was not removed";
  EXPECT_EQ(test_support::file_bytes(mark_of(stays)), home_lock_text(identity_of(stays)));
  EXPECT_FALSE(present(goes));
  EXPECT_FALSE(present(mark_of(goes)));

  EXPECT_EQ(reclaim_abandoned_homes(parent), 1u);
  EXPECT_FALSE(present(stays));
  EXPECT_FALSE(present(mark_of(stays)));
}

}  // namespace
}  // namespace fdi
