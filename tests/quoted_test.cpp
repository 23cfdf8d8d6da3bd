#include "support/text/quoted.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cstdio>

#include "fuzz/quoted_parser.h"
#include "tests/text_reference.h"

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

using test_support::utf8_of;

// What the rules make of one character, its general category given.
std::string rendering_by_the_rules(char32_t c, std::string_view category) {
  switch (c) {
    case U'\\': return "\\\\";
    case U'"': return "\\\"";
    case U'\n': return "\\n";
    case U'\r': return "\\r";
    case U'\t': return "\\t";
    case U'\0': return "\\0";
    default: break;
  }
  static constexpr std::string_view kNotPrintable[] = {"Cc", "Cf", "Cs", "Co", "Cn", "Zl", "Zp"};
  const bool escaped = std::find(std::begin(kNotPrintable), std::end(kNotPrintable), category) != std::end(kNotPrintable) ||
                       (category == "Zs" && c != U' ') ||
                       u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND);
  if (!escaped) return utf8_of(c);
  char hex[16];
  std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(c));
  return "\\u{" + std::string(hex) + "}";
}

// "15.0.0" and "15.0" name the same version.
std::string without_trailing_zeros(std::string version) {
  while (version.size() > 2 && version.compare(version.size() - 2, 2, ".0") == 0) version.resize(version.size() - 2);
  return version;
}

// Every scalar value (surrogates are none: valid UTF-8 cannot hold them), alone
// and between neighbours of every kind, is rendered as the rules say and parses
// back to itself. The categories come from Python's Unicode database rather
// than from ICU, which the renderer asks; Grapheme_Extend, which Python does
// not give, from ICU. The two databases may be of different Unicode versions
// (Debian 12: Python 14.0, ICU 15.0): a code point that only one of them has
// assigned has no category both agree on, and is held to parsing back and to
// rendering the same among neighbours as alone. Every other code point is
// held to the rules exactly: where both have assigned one, they agree on its
// category (as Python 14.0 and ICU 15.0 do on every such code point).
TEST(QuotedText, RendersEveryScalarValueAsTheRulesSayAndParsesBack) {
  const test_support::ReferenceCategories reference = test_support::reference_categories();
  UVersionInfo icu_version;
  u_getUnicodeVersion(icu_version);
  char icu_text[U_MAX_VERSION_STRING_LENGTH];
  u_versionToString(icu_version, icu_text);
  RecordProperty("unicode_versions", "Python " + reference.unicode_version + ", ICU " + icu_text);

  constexpr char32_t kNeighbours[] = {U'a', U'"', U'\n', U'\u00e9', U'\u65e5', U'\U0001F600', U'\u200b', U'\u0301'};
  constexpr std::size_t kKinds = std::size(kNeighbours);
  int wrong = 0;
  int assigned_in_one_only = 0;
  const auto report = [&wrong](const std::string& what) {
    if (++wrong <= 20) ADD_FAILURE() << what;
  };
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const std::string text = utf8_of(c);
    const std::string alone = quoted_text(text);
    char where[16];
    std::snprintf(where, sizeof where, "U+%04X", static_cast<unsigned>(c));
    const std::optional<std::string> parsed = fuzz::parse_quoted(alone);
    if (!parsed || *parsed != text) report(std::string(where) + " rendered " + alone + ", which does not parse back");

    const std::string_view category = reference.of(c);
    const bool icu_assigned = u_charType(static_cast<UChar32>(c)) != U_UNASSIGNED;
    std::string inner;
    if ((category == "Cn") == icu_assigned) {
      ++assigned_in_one_only;
      inner = alone.size() >= 2 ? alone.substr(1, alone.size() - 2) : alone;
    } else {
      inner = rendering_by_the_rules(c, category);
      if (alone != "\"" + inner + "\"") {
        report(std::string(where) + " (" + std::string(category) + ") rendered " + alone + ", not \"" + inner + "\"");
      }
    }

    const char32_t before = kNeighbours[c % kKinds];
    const char32_t after = kNeighbours[c / kKinds % kKinds];
    const std::string among = utf8_of(before) + text + utf8_of(after);
    const std::string rendered = quoted_text(among);
    const std::string expected = "\"" + rendering_by_the_rules(before, reference.of(before)) + inner +
                                 rendering_by_the_rules(after, reference.of(after)) + "\"";
    if (rendered != expected) report(std::string(where) + " among neighbours rendered " + rendered + ", not " + expected);
    const std::optional<std::string> parsed_among = fuzz::parse_quoted(rendered);
    if (!parsed_among || *parsed_among != among) {
      report(std::string(where) + " among neighbours rendered " + rendered + ", which does not parse back");
    }
  }
  EXPECT_EQ(wrong, 0) << "renderings wrong (the first 20 are shown)";
  RecordProperty("assigned_in_one_unicode_version_only", assigned_in_one_only);
  if (without_trailing_zeros(reference.unicode_version) == without_trailing_zeros(icu_text)) {
    EXPECT_EQ(assigned_in_one_only, 0) << "the same Unicode version, yet the two disagree on what is assigned";
  }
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
