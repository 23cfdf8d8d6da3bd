/*
 * Copies text to a terminal-ready string, writing unsafe characters as escapes. The helpers match
 * raw bytes at an index, so the input need not be valid UTF-8.
 */
#include "support/text/console_text.h"

#include "support/text/report_text.h"

namespace fdi {
namespace {

// Past the end this gives 0, which is no continuation byte, so a sequence cut short matches
// nothing.
unsigned char byte_at(std::string_view text, std::size_t i) {
  return i < text.size() ? static_cast<unsigned char>(text[i]) : 0;
}

// The bidirectional control whose UTF-8 starts at i, or 0.
unsigned bidi_control_at(std::string_view text, std::size_t i) {
  const unsigned char first = byte_at(text, i);
  if (first == 0xD8 && byte_at(text, i + 1) == 0x9C) return 0x061C;
  if (first != 0xE2) return 0;
  const unsigned char second = byte_at(text, i + 1);
  const unsigned char third = byte_at(text, i + 2);
  if (second == 0x80 && (third == 0x8E || third == 0x8F || (third >= 0xAA && third <= 0xAE))) {
    // The low six bits complete the code: E2 80 AE gives 0x2000 + 0x2E, U+202E.
    return 0x2000 + (third & 0x3F);
  }
  if (second == 0x81 && third >= 0xA6 && third <= 0xA9) return 0x2040 + (third & 0x3F);
  return 0;
}

}  // namespace

std::string console_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte < 0x20 && byte != '\n' && byte != '\t') || byte == 0x7F) {
      append_code_escape(out, byte);
    } else if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      // After C2 the second byte equals the code point: C2 9B is U+009B.
      append_code_escape(out, static_cast<unsigned char>(text[++i]));
    } else if (const char32_t non = noncharacter_at(text, i); non != 0) {
      append_code_escape(out, non);
      // Skips all but one byte of the sequence; the loop's own ++i takes the last.
      i += non < 0x10000 ? 2 : 3;
    } else if (const unsigned bidi = bidi_control_at(text, i); bidi != 0) {
      append_code_escape(out, bidi);
      i += bidi == 0x061C ? 1 : 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace fdi
