#include "support/text/report_text.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cstdio>

#include "tests/text_reference.h"

namespace fdi {
namespace {

using test_support::utf8_of;

std::string escaped(char32_t c) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "\\u{%x}", static_cast<unsigned>(c));
  return hex;
}

// Every scalar value, alone and between neighbours: what a strict XML parser
// (expat) refuses, and every noncharacter (ICU's property), is escaped; all
// else comes through as it is. Every text made so is carried by an XML
// document exactly, as an element's text and as an attribute's value.
TEST(ReportText, EveryCodePointBecomesTextAStrictXmlParserCarriesExactly) {
  std::vector<std::string> texts;
  std::vector<char32_t> codes;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    codes.push_back(c);
    texts.push_back(report_text("a" + utf8_of(c) + "\xc3\xa9"));
  }
  const test_support::ReferenceXml reference = test_support::reference_xml(texts);
  ASSERT_EQ(reference.carried.size(), texts.size());
  // The reference must tell something apart: XML 1.0 refuses C0 controls but
  // tab, line feed and carriage return, and U+FFFE and U+FFFF.
  EXPECT_EQ(reference.refused.size(), 29u + 2u);
  int wrong = 0;
  for (std::size_t i = 0; i < codes.size() && wrong < 20; ++i) {
    const char32_t c = codes[i];
    const bool refused = std::binary_search(reference.refused.begin(), reference.refused.end(), c);
    const bool noncharacter = u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_NONCHARACTER_CODE_POINT) != 0;
    const std::string expected = "a" + (refused || noncharacter ? escaped(c) : utf8_of(c)) + "\xc3\xa9";
    if (texts[i] != expected || !reference.carried[i]) {
      ++wrong;
      ADD_FAILURE() << "U+" << std::hex << static_cast<unsigned>(c) << " gave " << testing::PrintToString(texts[i])
                    << (reference.carried[i] ? "" : ", which no XML document carries exactly");
    }
  }
  EXPECT_EQ(wrong, 0);
}

// Bytes that are not UTF-8 become U+FFFD, each maximal invalid subpart one,
// as the rest of the suite decodes them; a lone surrogate's encoding is three.
TEST(ReportText, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  const std::string replacement = "\xef\xbf\xbd";
  EXPECT_EQ(report_text("x\xffy"), "x" + replacement + "y");
  EXPECT_EQ(report_text("\xed\xa0\x80"), replacement + replacement + replacement);
  EXPECT_EQ(report_text("\xe2\x82"), replacement);
  EXPECT_EQ(report_text("\x1b\xff"), "\\u{1b}" + replacement);
  EXPECT_EQ(report_text(std::string("nul\0", 4)), "nul\\u{0}");
}

}  // namespace
}  // namespace fdi
