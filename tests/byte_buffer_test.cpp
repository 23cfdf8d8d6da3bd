#include "support/run/byte_buffer.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <fstream>
#include <string>

namespace fdi {
namespace {

TEST(ByteBuffer, KeepsEveryByteAcrossGrowth) {
  ByteBuffer buffer;
  EXPECT_TRUE(buffer.empty());
  EXPECT_EQ(buffer, "");
  std::string expected;
  // Uneven pieces past several doublings and the huge-page size.
  for (int i = 0; expected.size() < (5u << 20); ++i) {
    const std::string piece(1000 + i % 7919, static_cast<char>('a' + i % 26));
    buffer.append(piece);
    expected += piece;
  }
  EXPECT_EQ(buffer.size(), expected.size());
  EXPECT_TRUE(buffer.view() == expected);
}

TEST(ByteBuffer, WritesIntoSpareRoomAndMoves) {
  ByteBuffer buffer;
  char* room = buffer.spare(3);
  ASSERT_GE(buffer.spare_size(), 3u);
  room[0] = 'x';
  room[1] = '\0';
  room[2] = 'y';
  buffer.commit(3);
  EXPECT_EQ(buffer, std::string_view("x\0y", 3));
  ByteBuffer moved = std::move(buffer);
  EXPECT_TRUE(buffer.empty());
  EXPECT_EQ(moved.str(), std::string("x\0y", 3));
  buffer = std::move(moved);
  EXPECT_EQ(buffer.size(), 3u);
}

// This process's virtual memory, from /proc/self/status, in bytes.
std::size_t mapped_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
  }
  return 0;
}

// A buffer assigned over gives its mapping back: an outcome assigned over
// another keeps only its own output.
TEST(ByteBuffer, AssignedOverItUnmapsWhatItHeld) {
  constexpr std::size_t kHeld = std::size_t{256} << 20;
  ByteBuffer buffer;
  buffer.spare(kHeld);
  buffer.commit(1);
  const std::size_t holding = mapped_bytes();
  buffer = ByteBuffer();
  const std::size_t after = mapped_bytes();
  ASSERT_GT(holding, 0u);
  EXPECT_LT(after + kHeld / 2, holding) << "still mapped: " << holding << " bytes before, " << after << " after";
  EXPECT_TRUE(buffer.empty());
}

}  // namespace
}  // namespace fdi
