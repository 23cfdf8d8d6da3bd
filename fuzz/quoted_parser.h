#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/text/utf8.h"

namespace fdi::fuzz {

// Reads a quoted rendering back into its text; none when the rendering is
// not one (unbalanced quotes, an unknown escape, a bad \u{...}).
inline std::optional<std::string> parse_quoted(std::string_view rendering) {
  // Without the size check a lone quote would count as both ends and parse as empty text.
  if (rendering.size() < 2 || rendering.front() != '"' || rendering.back() != '"') return std::nullopt;
  const std::string_view inside = rendering.substr(1, rendering.size() - 2);
  std::string text;
  for (std::size_t i = 0; i < inside.size(); ++i) {
    const char c = inside[i];
    if (c == '"') return std::nullopt;  // an unescaped quote inside
    if (c != '\\') {
      text += c;
      continue;
    }
    if (++i == inside.size()) return std::nullopt;
    switch (inside[i]) {
      case '\\': text += '\\'; break;
      case '"': text += '"'; break;
      case 'n': text += '\n'; break;
      case 'r': text += '\r'; break;
      case 't': text += '\t'; break;
      case '0': text += '\0'; break;
      case 'u': {
        if (++i == inside.size() || inside[i] != '{') return std::nullopt;
        const std::size_t close = inside.find('}', i);
        // Here i is on the opening brace, so close - i - 1 is the digit count. Six digits at most
        // keep code below 2^24, so it cannot overflow.
        if (close == std::string_view::npos || close == i + 1 || close - i - 1 > 6) return std::nullopt;
        const std::string_view hex = inside.substr(i + 1, close - i - 1);
        if (hex.size() > 1 && hex[0] == '0') return std::nullopt;  // no leading zeros
        char32_t code = 0;
        for (const char h : hex) {
          if (h >= '0' && h <= '9') {
            code = code * 16 + static_cast<char32_t>(h - '0');
          } else if (h >= 'a' && h <= 'f') {
            code = code * 16 + static_cast<char32_t>(h - 'a' + 10);
          } else {
            return std::nullopt;  // lower-case hexadecimal only
          }
        }
        if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
        append_utf8(text, code);
        // Leaves i on the closing brace; the loop's own increment steps past it.
        i = close;
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return text;
}

}  // namespace fdi::fuzz
