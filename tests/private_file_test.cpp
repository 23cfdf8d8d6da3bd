#include "support/spool/private_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <random>
#include <string>

#include "support/home/file_system.h"
#include "support/home/sandbox_home.h"
#include "support/os/unique_fd.h"

namespace fdi {
namespace {

// What SQLite must see of a file: its bytes, zeros past the end of a short
// read, sizes as written and truncated. A plain string plays the file.
struct ModelFile {
  std::string bytes;

  int read(std::string& out, std::size_t amount, std::uint64_t offset) const {
    out.assign(amount, '\0');
    if (offset < bytes.size()) bytes.copy(out.data(), std::min<std::size_t>(amount, bytes.size() - offset), offset);
    return offset + amount <= bytes.size() ? SQLITE_OK : SQLITE_IOERR_SHORT_READ;
  }
  void write(const std::string& in, std::uint64_t offset) {
    if (bytes.size() < offset + in.size()) bytes.resize(offset + in.size(), '\0');
    bytes.replace(offset, in.size(), in);
  }
  void truncate(std::uint64_t size) { bytes.resize(size, '\0'); }
};

std::string real_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('A' + i % 23);
  return bytes;
}

// Random reads, writes and truncations over a real file of a few pages, in
// and across pages, past its end, after cuts: the private file reads as the
// model does, and the real file is never written.
TEST(PrivateFile, ReadsAsAFileWrittenInPlaceWouldWhileTheRealOneStaysAsItWas) {
  const SandboxHome home = make_sandbox_home();
  const std::filesystem::path path = home.path() / "real";
  constexpr std::size_t kPage = PrivateFile::kPage;
  const std::string real = real_bytes(3 * kPage + 100);
  write_file(path, real);
  std::mt19937 random(20261216);
  for (int round = 0; round < 200; ++round) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    Room room{.limit = 64 * kPage};
    PrivateFile file(fd.get(), real.size(), room);
    ModelFile model{real};
    for (int step = 0; step < 40; ++step) {
      const std::uint64_t offset = random() % (5 * kPage);
      const std::size_t amount = 1 + random() % (2 * kPage);
      const int op = static_cast<int>(random() % 4);
      SCOPED_TRACE(testing::Message() << "round " << round << " step " << step << " op " << op << " at " << offset
                                      << " amount " << amount);
      if (op == 0) {
        const std::string in(amount, static_cast<char>('a' + random() % 26));
        ASSERT_EQ(file.write(in.data(), in.size(), offset), SQLITE_OK);
        model.write(in, offset);
      } else if (op == 1) {
        file.truncate(offset);
        model.truncate(offset);
      } else {
        std::string got(amount, '\x55');
        std::string expected;
        const int expected_result = model.read(expected, amount, offset);
        ASSERT_EQ(file.read(got.data(), amount, offset), expected_result);
        ASSERT_EQ(got, expected);
      }
      ASSERT_EQ(file.size(), model.bytes.size());
    }
  }
  EXPECT_EQ(read_utf8_file(path), real);
}

// The room pays for every private page: a write that finds none left fails as
// a full disk and says the room ran out; what a truncation frees is paid back.
TEST(PrivateFile, PagesArePaidFromTheRoom) {
  constexpr std::size_t kPage = PrivateFile::kPage;
  Room room{.limit = 2 * kPage};
  {
    PrivateFile file(-1, 0, room);
    const std::string two_pages(2 * kPage, 'x');
    EXPECT_EQ(file.write(two_pages.data(), two_pages.size(), 0), SQLITE_OK);
    EXPECT_EQ(room.used, 2 * kPage);
    EXPECT_FALSE(room.ran_out);
    EXPECT_EQ(file.write("y", 1, 2 * kPage), SQLITE_FULL);
    EXPECT_TRUE(room.ran_out);
    file.truncate(kPage);
    EXPECT_EQ(room.used, kPage);
    EXPECT_EQ(file.write("y", 1, kPage), SQLITE_OK);
  }
  EXPECT_EQ(room.used, 0u);
}

// Until anything is written, the file is the real one as it is now: a writer
// may grow it between two reads. Once written, it is the reader's own.
TEST(PrivateFile, FollowsTheRealSizeUntilWritten) {
  const SandboxHome home = make_sandbox_home();
  const std::filesystem::path path = home.path() / "real";
  write_file(path, "abc");
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  Room room{.limit = 1 << 20};
  PrivateFile file(fd.get(), 3, room);
  write_file(path, "abcdef");
  EXPECT_EQ(file.size(), 3u);
  file.follow_real_size();
  EXPECT_EQ(file.size(), 6u);
  ASSERT_EQ(file.write("X", 1, 0), SQLITE_OK);
  write_file(path, "abcdefghi");
  file.follow_real_size();
  EXPECT_EQ(file.size(), 6u);
}

}  // namespace
}  // namespace fdi
