/*
 * Validates, decodes and encodes UTF-8. well_formed_length judges one sequence, and decoding,
 * validation and utf8_sequence_length share it, so they agree on what is well-formed. ascii_run
 * lets the first two skip plain stretches quickly. append_utf8 goes the other way and does not
 * check its argument.
 */
#include "support/text/utf8.h"

#include <cstdint>
#include <cstring>

namespace fdi {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence starting at bytes[i], or 0 if there is
// none; in that case *maximal_subpart receives how many bytes (at least one)
// form the maximal subpart to replace.
std::size_t well_formed_length(std::string_view bytes, std::size_t i, std::size_t* maximal_subpart) {
  const auto b0 = static_cast<unsigned char>(bytes[i]);
  std::size_t need;
  // Narrowing this range for four lead bytes is enough to reject overlongs (E0, F0), surrogates
  // (ED) and values past U+10FFFF (F4). ED A0 80, for instance, would be U+D800, so A0 fails
  // against hi = 9F.
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 == 0xE0) {
    need = 3, lo = 0xA0;
  } else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) {
    need = 3;
  } else if (b0 == 0xED) {
    need = 3, hi = 0x9F;
  } else if (b0 == 0xF0) {
    need = 4, lo = 0x90;
  } else if (b0 >= 0xF1 && b0 <= 0xF3) {
    need = 4;
  } else if (b0 == 0xF4) {
    need = 4, hi = 0x8F;
  } else {
    *maximal_subpart = 1;
    return 0;
  }
  // Counts the bytes accepted so far and stops at the first bad one or at the end of input. For E2
  // 82 41 it ends at 2 of 3: two bytes form the subpart, and 41 is left to be read afresh.
  std::size_t k = 1;
  for (; k < need && i + k < bytes.size(); ++k) {
    const auto b = static_cast<unsigned char>(bytes[i + k]);
    const bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    if (!ok) break;
  }
  if (k == need) return need;
  *maximal_subpart = k;
  return 0;
}

// Bytes from i on that are ASCII, eight at a time where possible.
std::size_t ascii_run(std::string_view bytes, std::size_t i) {
  const std::size_t start = i;
  while (i + 8 <= bytes.size()) {
    std::uint64_t word;
    // memcpy allows a read from any alignment. The mask below tests the top bit of all eight
    // bytes, so byte order does not matter.
    std::memcpy(&word, bytes.data() + i, 8);
    if (word & 0x8080808080808080ULL) break;
    i += 8;
  }
  while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
  return i - start;
}

}  // namespace

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t ascii = ascii_run(bytes, i);
    text.append(bytes.data() + i, ascii);
    i += ascii;
    if (i == bytes.size()) break;
    std::size_t subpart = 0;
    if (const std::size_t n = well_formed_length(bytes, i, &subpart)) {
      text.append(bytes.data() + i, n);
      i += n;
    } else {
      text.append(kReplacement);
      // A subpart is at least one byte, so the loop moves forward on any input.
      i += subpart;
    }
  }
  return text;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    // U+00E9 takes this branch: E9 >> 6 is 3, giving C3, and the low six bits are 29, giving A9.
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::size_t utf8_sequence_length(std::string_view bytes, std::size_t i) noexcept {
  // well_formed_length knows only multi-byte leads and would answer 0 for ASCII, so ASCII must be
  // settled first.
  if (static_cast<unsigned char>(bytes[i]) < 0x80) return 1;
  std::size_t subpart = 0;
  return well_formed_length(bytes, i, &subpart);
}

bool is_valid_utf8(std::string_view bytes) noexcept {
  std::size_t i = 0;
  while (i < bytes.size()) {
    i += ascii_run(bytes, i);
    if (i == bytes.size()) return true;
    std::size_t subpart = 0;
    const std::size_t n = well_formed_length(bytes, i, &subpart);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace fdi
