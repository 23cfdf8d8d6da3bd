/*
 * Rewrites texts so that XML reports can carry them. report_text first repairs invalid UTF-8, then
 * walks the code points, copying the bytes of those that xml_carries accepts and is_noncharacter
 * does not, and escaping the rest. noncharacter_at applies the same noncharacter rule at one
 * position of raw bytes.
 */
#include "support/text/report_text.h"

#include "support/text/utf8.h"

namespace fdi {
void append_code_escape(std::string& out, char32_t code) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u{";
  // Climbs to the highest nonzero digit: 0x1B stops at 4, and 0 stays at 0 for one digit.
  int shift = 0;
  while (shift < 28 && (code >> (shift + 4)) != 0) shift += 4;
  for (; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xF];
  out += '}';
}

bool is_noncharacter(char32_t code) noexcept {
  // The mask drops the plane and the lowest bit, so 0x1FFFE and 0x1FFFF both reduce to 0xFFFE.
  return (code >= 0xFDD0 && code <= 0xFDEF) || ((code & 0xFFFE) == 0xFFFE && code <= 0x10FFFF);
}

char32_t noncharacter_at(std::string_view bytes, std::size_t i) noexcept {
  // Every noncharacter's UTF-8 starts with EF (U+FDD0 to U+FFFF) or later.
  if (static_cast<unsigned char>(bytes[i]) < 0xEF) return 0;
  const std::size_t length = utf8_sequence_length(bytes, i);
  if (length < 3) return 0;
  char32_t code = 0;
  for_each_code_point(bytes.substr(i, length), [&](char32_t c) { code = c; });
  return is_noncharacter(code) ? code : 0;
}

bool xml_carries(char32_t code) noexcept {
  if (code < 0x20) return code == '\t' || code == '\n' || code == '\r';
  return (code < 0xD800 || code > 0xDFFF) && code != 0xFFFE && code != 0xFFFF && code <= 0x10FFFF;
}

std::string report_text(std::string_view text) {
  // Declared out here because text may view it until the end.
  std::string decoded;
  if (!is_valid_utf8(text)) {
    decoded = decode_utf8_lossy(text);
    text = decoded;
  }
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for_each_code_point(text, [&](char32_t code) {
    const std::size_t length = code < 0x80 ? 1 : code < 0x800 ? 2 : code < 0x10000 ? 3 : 4;
    if (xml_carries(code) && !is_noncharacter(code)) {
      out.append(text, at, length);
    } else {
      append_code_escape(out, code);
    }
    at += length;
  });
  return out;
}

}  // namespace fdi
