#include "support/text/quoted.h"

#include <gtest/gtest.h>

namespace fdi {
namespace {

struct QuotedCase {
  std::string input;
  std::string expected;
};

TEST(QuotedText, EscapesExactlyWhatIsNotPrintable) {
  const QuotedCase cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"back\\slash", R"("back\\slash")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"it's", R"("it's")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {std::string("nul\0byte", 8), R"("nul\0byte")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      {"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80\""},
      {"\xC2\x85", R"("\u{85}")"},                   // NEL, Cc
      {"\xC2\xAD", R"("\u{ad}")"},                   // soft hyphen, Cf
      {"\xE2\x80\x8B", R"("\u{200b}")"},             // zero width space, Cf
      {"\xEF\xBB\xBF", R"("\u{feff}")"},             // BOM, Cf
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u{2028}\u{2029}")"},  // Zl, Zp
      {"\xC2\xA0|\xE3\x80\x80", R"("\u{a0}|\u{3000}")"},      // Zs other than U+0020
      {"\xEE\x80\x80", R"("\u{e000}")"},             // private use, Co
      {"\xF4\x8F\xBF\xBF", R"("\u{10ffff}")"},       // noncharacter, Cn
      {"\xCD\xB8", R"("\u{378}")"},                  // unassigned, Cn
      {"e\xCC\x81", R"("e\u{301}")"},                // combining acute, Grapheme_Extend
      {"\xE2\x80\x8C", R"("\u{200c}")"},             // ZWNJ: Cf and Grapheme_Extend
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},          // the replacement character is printable
  };
  for (const auto& c : cases) EXPECT_EQ(quoted_text(c.input), c.expected) << c.input;
}

TEST(QuotedList, BracketsAndSeparatesItems) {
  EXPECT_EQ(quoted_list(std::vector<std::string>{}), "[]");
  EXPECT_EQ(quoted_list(std::vector<std::string>{"a"}), R"(["a"])");
  EXPECT_EQ(quoted_list(std::vector<std::string>{"a\"b", "line\n"}), R"(["a\"b", "line\n"])");
  EXPECT_EQ(quoted_list(std::vector<std::filesystem::path>{"/h/.vok/x", "/h/.vok/y"}), R"(["/h/.vok/x", "/h/.vok/y"])");
}

TEST(PathText, ReplacesBytesThatAreNotUtf8) {
  EXPECT_EQ(path_text("/tmp/.tmpAbc123/work"), "/tmp/.tmpAbc123/work");
  EXPECT_EQ(path_text("/tmp/bad\xFF" "name"), "/tmp/bad\xEF\xBF\xBDname");
}

TEST(ExitCodeText, SomeWithTheCodeOrNone) {
  EXPECT_EQ(exit_code_text(0), "Some(0)");
  EXPECT_EQ(exit_code_text(1), "Some(1)");
  EXPECT_EQ(exit_code_text(-3), "Some(-3)");
  EXPECT_EQ(exit_code_text(255), "Some(255)");
  EXPECT_EQ(exit_code_text(std::nullopt), "None");
}

}  // namespace
}  // namespace fdi
