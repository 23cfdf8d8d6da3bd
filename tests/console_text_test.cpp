#include "support/text/console_text.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string>

#include "tests/text_reference.h"

namespace fdi {
namespace {

using test_support::utf8_of;

// The three bidirectional marks: their bidirectional classes (AL, L, R) are
// those of letters, so only a list names them.
constexpr char32_t kBidiMarks[] = {0x061C, 0x200E, 0x200F};

// What the console must show for one character: a control (general category
// Cc in Python's Unicode database, so C0, DEL and C1) other than newline and
// tab, a bidirectional mark, or a character whose bidirectional class
// embeds, overrides or isolates, or a noncharacter (ICU's property), as
// \u{hex}, lower case without leading zeros; anything else as it is.
std::string console_rendering(char32_t c, std::string_view category, bool bidi_formatting = false) {
  const bool control = category == "Cc" && c != U'\n' && c != U'\t';
  const bool noncharacter = u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_NONCHARACTER_CODE_POINT) != 0;
  if (!control && !bidi_formatting && !noncharacter && std::find(std::begin(kBidiMarks), std::end(kBidiMarks), c) == std::end(kBidiMarks)) {
    return utf8_of(c);
  }
  char hex[16];
  std::snprintf(hex, sizeof hex, "\\u{%x}", static_cast<unsigned>(c));
  return hex;
}

// Every scalar value alone and between neighbours of each kind (a letter, a
// control, a C1 control, a byte that is not UTF-8, a two-byte letter), so that
// an escape's digits are right at every edge of the table and a neighbour is
// never taken into it.
TEST(ConsoleText, ShowsEveryControlEscapedAndEveryOtherCodePointAsItIs) {
  const test_support::ReferenceCategories reference = test_support::reference_categories();
  struct Neighbour {
    std::string bytes;
    std::string shown;
  };
  const Neighbour kNeighbours[] = {
      {"a", "a"}, {"\x1b", "\\u{1b}"}, {"\xc2\x9b", "\\u{9b}"}, {"\xc2", "\xc2"}, {"\xc3\xa9", "\xc3\xa9"}, {"\n", "\n"},
      {"\xe2\x80\xae", "\\u{202e}"}, {"\xe2\x80", "\xe2\x80"}};
  int wrong = 0;
  for (char32_t c = 0; c <= 0x10FFFF && wrong < 20; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const std::string text = utf8_of(c);
    const bool bidi = std::find(reference.bidi_formatting.begin(), reference.bidi_formatting.end(), c) !=
                      reference.bidi_formatting.end();
    const std::string expected = console_rendering(c, reference.of(c), bidi);
    const std::string alone = console_text(text);
    if (alone != expected) {
      ++wrong;
      ADD_FAILURE() << "U+" << std::hex << static_cast<unsigned>(c) << " shown as " << alone << ", not " << expected;
    }
    const Neighbour& before = kNeighbours[c % std::size(kNeighbours)];
    const Neighbour& after = kNeighbours[c / 7 % std::size(kNeighbours)];
    const std::string among = console_text(before.bytes + text + after.bytes);
    if (among != before.shown + expected + after.shown) {
      ++wrong;
      ADD_FAILURE() << "U+" << std::hex << static_cast<unsigned>(c) << " between " << testing::PrintToString(before.bytes)
                    << " and " << testing::PrintToString(after.bytes) << " shown as " << testing::PrintToString(among);
    }
  }
  EXPECT_EQ(wrong, 0);
}

// Bytes that are not UTF-8 are kept as they are (the reports decode them
// later); only a whole C1 sequence or letter mark is escaped. Every byte alone, and every
// pair.
TEST(ConsoleText, KeepsEveryByteThatIsNotPartOfAControl) {
  const test_support::ReferenceCategories reference = test_support::reference_categories();
  const auto shown = [&](unsigned char byte) {
    return byte < 0x80 ? console_rendering(byte, reference.of(byte)) : std::string(1, static_cast<char>(byte));
  };
  int wrong = 0;
  for (unsigned pair = 0; pair < 0x10000 && wrong < 20; ++pair) {
    const auto first = static_cast<unsigned char>(pair >> 8);
    const auto second = static_cast<unsigned char>(pair & 0xFF);
    const std::string bytes{static_cast<char>(first), static_cast<char>(second)};
    // A C1 control is the one two-byte character the reference calls Cc.
    const bool c1 = first == 0xC2 && second >= 0x80 && second < 0xC0 && reference.of(0x80 + (second & 0x3F)) == "Cc";
    // So is the Arabic letter mark, a bidirectional control.
    const bool mark = bytes == utf8_of(0x061C);
    const std::string expected = c1     ? console_rendering(0x80 + (second & 0x3F), "Cc")
                                 : mark ? console_rendering(0x061C, "Cf")
                                        : shown(first) + shown(second);
    if (console_text(bytes) != expected) {
      ++wrong;
      ADD_FAILURE() << testing::PrintToString(bytes) << " shown as " << testing::PrintToString(console_text(bytes))
                    << ", not " << testing::PrintToString(expected);
    }
  }
  EXPECT_EQ(wrong, 0);
}

// A lead byte that ends the text is kept, whatever the bytes after the end
// of the view hold.
TEST(ConsoleText, NeverLooksPastTheEndOfTheText) {
  const std::string buffer = "a\xc2\x85\xe2\x80\xae\xd8\x9c";
  EXPECT_EQ(console_text(std::string_view(buffer).substr(0, 2)), "a\xc2");
  EXPECT_EQ(console_text(std::string_view(buffer).substr(0, 5)), "a\\u{85}\xe2\x80");
  EXPECT_EQ(console_text(std::string_view(buffer).substr(0, 7)), "a\\u{85}\\u{202e}\xd8");
  EXPECT_EQ(console_text(buffer), "a\\u{85}\\u{202e}\\u{61c}");
}

}  // namespace
}  // namespace fdi
