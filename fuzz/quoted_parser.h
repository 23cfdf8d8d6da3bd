#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace fdi::fuzz {

// Reads a quoted rendering back into its text; none when the rendering is
// not one (unbalanced quotes, an unknown escape, a bad \u{...}).
inline std::optional<std::string> parse_quoted(std::string_view rendering) {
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
        if (code < 0x80) {
          text += static_cast<char>(code);
        } else if (code < 0x800) {
          text += static_cast<char>(0xC0 | (code >> 6));
          text += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
          text += static_cast<char>(0xE0 | (code >> 12));
          text += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
          text += static_cast<char>(0x80 | (code & 0x3F));
        } else {
          text += static_cast<char>(0xF0 | (code >> 18));
          text += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
          text += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
          text += static_cast<char>(0x80 | (code & 0x3F));
        }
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
