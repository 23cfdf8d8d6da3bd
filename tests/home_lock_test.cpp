// Each home is marked by a lock file beside it, held while its suite lives; a
// later suite removes the homes whose lock nobody holds, and nothing else.
#include "support/os/home_lock.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <set>

#include "support/home/file_system.h"
#include "support/home/sandbox_home.h"
#include "support/os/unique_fd.h"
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

}  // namespace
}  // namespace fdi
