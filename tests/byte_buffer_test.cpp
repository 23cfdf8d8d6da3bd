#include "support/run/byte_buffer.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace fdi
