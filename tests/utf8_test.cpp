#include "support/text/utf8.h"

#include <gtest/gtest.h>

namespace fdi {
namespace {

const std::string R = "\xEF\xBF\xBD";

struct DecodeCase {
  std::string input;
  std::string expected;
};

TEST(DecodeUtf8Lossy, ReplacesEachMaximalSubpart) {
  const DecodeCase cases[] = {
      {"", ""},
      {"ascii only, long enough for the word loop", "ascii only, long enough for the word loop"},
      {"\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80", "\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80"},
      {"a\x80z", "a" + R + "z"},                 // lone continuation byte
      {"\xC0\xAF", R + R},                       // overlong lead: each byte alone
      {"\xE2\x82", R},                           // truncated 3-byte sequence: one subpart
      {"\xE2\x82z", R + "z"},
      {"\xF0\x9F\x98", R},                       // truncated 4-byte sequence
      {"\xED\xA0\x80", R + R + R},               // surrogate: ED A0 is not a valid pair
      {"\xF4\x90\x80\x80", R + R + R + R},       // above U+10FFFF
      {"\xF5\x80", R + R},
      {"\xFF\xFE", R + R},
      {"\xE0\x80\x80", R + R + R},               // overlong 3-byte
      {"\xF0\x80\x80\x80", R + R + R + R},       // overlong 4-byte
      // The Unicode standard's own example (table 3-8).
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a" + R + R + R + "b" + R + "c" + R + R + "d"},
      {std::string("nul\0ok", 6), std::string("nul\0ok", 6)},
      {"12345678\xC3\xA9" "12345678", "12345678\xC3\xA9" "12345678"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_utf8_lossy(c.input), c.expected) << ::testing::PrintToString(c.input);
    EXPECT_TRUE(is_valid_utf8(decode_utf8_lossy(c.input)));
    EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected);
  }
}

TEST(ForEachCodePoint, YieldsScalarValues) {
  std::u32string seen;
  for_each_code_point("a\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80", [&](char32_t c) { seen += c; });
  EXPECT_EQ(seen, U"a\u00e9\u65e5\U0001F600");
}

}  // namespace
}  // namespace fdi
