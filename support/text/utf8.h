#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace fdi {

// Decodes bytes as UTF-8 into valid UTF-8 text: every maximal subpart of an
// ill-formed sequence becomes one U+FFFD, as the Unicode standard recommends
// (so "\xE2\x82" is one replacement, "\xC0\xAF" two).
std::string decode_utf8_lossy(std::string_view bytes);

// True when the bytes are well-formed UTF-8 (no surrogates, no overlongs,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes) noexcept;

// The length of the well-formed UTF-8 sequence that starts at bytes[i] (1 for
// ASCII), or 0 when none starts there. Precondition: i < bytes.size().
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t i) noexcept;

// Appends the UTF-8 encoding of a scalar value (not a surrogate, at most U+10FFFF).
void append_utf8(std::string& out, char32_t c);

// Calls visit(code_point) for each scalar value of valid UTF-8 text.
// Precondition: is_valid_utf8(text).
template <typename Visit>
void for_each_code_point(std::string_view text, Visit&& visit) {
  for (std::size_t i = 0; i < text.size();) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    char32_t c;
    std::size_t n;
    if (b0 < 0x80) {
      c = b0, n = 1;
    } else if (b0 < 0xE0) {
      c = b0 & 0x1F, n = 2;
    } else if (b0 < 0xF0) {
      c = b0 & 0x0F, n = 3;
    } else {
      c = b0 & 0x07, n = 4;
    }
    for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    visit(c);
    i += n;
  }
}

}  // namespace fdi
