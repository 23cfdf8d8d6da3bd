#pragma once

#include <string>
#include <string_view>
#include <vector>

// What an implementation other than the suite's says of texts: Python's UTF-8
// decoder and Unicode database (tests/text_reference.py), asked once for a
// whole batch, since a start of Python costs more than thousands of answers.
// Both throw std::runtime_error when Python fails.
namespace fdi::test_support {

// Each text as bytes.decode("utf-8", "replace") reads it, encoded back as
// UTF-8: every maximal invalid subpart one U+FFFD.
std::vector<std::string> reference_decode(const std::vector<std::string>& texts);

// The general category of every code point, as Python's Unicode database
// (which may be of another Unicode version than ICU's) gives it.
struct ReferenceCategories {
  std::string unicode_version;  // "14.0.0"
  std::string letters;          // two a code point, "Lu", "Cn", ...
  // The code points whose bidirectional class embeds, overrides or isolates
  // (or ends one): what can reorder the rest of a line.
  std::vector<char32_t> bidi_formatting;

  std::string_view of(char32_t c) const { return std::string_view(letters).substr(2 * c, 2); }
};
ReferenceCategories reference_categories();

// What expat, a strict XML parser, says: the code points it refuses in a
// document's text, and for each text whether a document holding it as an
// element's text and as an attribute's value parses and gives it back exactly.
struct ReferenceXml {
  std::vector<char32_t> refused;
  std::vector<bool> carried;
};
ReferenceXml reference_xml(const std::vector<std::string>& texts);

// The UTF-8 encoding of a scalar value, written out here rather than by the
// suite's append_utf8, whose output is under test too.
std::string utf8_of(char32_t c);

}  // namespace fdi::test_support
