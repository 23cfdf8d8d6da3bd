#include "support/text/quoted.h"

#include <unicode/uchar.h>

#include "support/text/utf8.h"

namespace fdi {
namespace {

bool needs_unicode_escape(char32_t c) {
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return true;
    case U_SPACE_SEPARATOR:
      return c != U' ';
    default:
      // Catches combining marks such as U+0301, which would otherwise merge with the character or
      // quote before them.
      return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND) != 0;
  }
}

void append_unicode_escape(std::string& out, char32_t c) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u{";
  // Starts at the top four bits and skips leading zeros, stopping at shift 0 so that a zero still
  // gives one digit. For 0x1B the shift falls from 28 to 4, and "1" then "b" are written.
  int shift = 28;
  while (shift > 0 && ((c >> shift) & 0xF) == 0) shift -= 4;
  for (; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 0xF];
  out += '}';
}

void append_quoted_char(std::string& out, char32_t c) {
  switch (c) {
    case U'\\': out += "\\\\"; return;
    case U'"': out += "\\\""; return;
    case U'\n': out += "\\n"; return;
    case U'\r': out += "\\r"; return;
    case U'\t': out += "\\t"; return;
    case U'\0': out += "\\0"; return;
    default: break;
  }
  // Printable ASCII is by far the common case; only the rest asks ICU.
  if (c >= 0x20 && c < 0x7F) {
    out += static_cast<char>(c);
  } else if (needs_unicode_escape(c)) {
    append_unicode_escape(out, c);
  } else {
    append_utf8(out, c);
  }
}

// Printable ASCII that needs no escape: the bulk of what the suite renders.
bool is_plain_ascii(char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; }

}  // namespace

std::string quoted_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    while (i < text.size() && is_plain_ascii(text[i])) ++i;
    // Appends nothing when the character at start already needs the slow way.
    out.append(text.data() + start, i - start);
    if (i == text.size()) break;
    // One character the slow way, then back to the fast loop.
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      append_quoted_char(out, lead);
      ++i;
      continue;
    }
    // The lead byte alone gives the length because the text is valid UTF-8: E2 82 AC starts with
    // E2, which is below F0, so 3.
    const std::size_t length = lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    for_each_code_point(text.substr(i, length), [&out](char32_t c) { append_quoted_char(out, c); });
    i += length;
  }
  out += '"';
  return out;
}


std::string more_not_shown(std::uint64_t count, std::string_view what) {
  std::string text = "[\u2026 " + std::to_string(count) + " more ";
  text += what;
  text += ']';
  return text;
}

// On POSIX a native path is raw bytes in no promised encoding, hence the lossy decoding.
std::string path_text(const std::filesystem::path& path) { return decode_utf8_lossy(path.native()); }

std::string quoted_list(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i != 0) out += ", ";
    out += quoted_text(texts[i]);
  }
  out += ']';
  return out;
}

std::string quoted_list(const std::vector<std::filesystem::path>& paths) {
  std::vector<std::string> texts;
  texts.reserve(paths.size());
  // Decoding comes first to meet quoted_text's precondition; paths that differ only in invalid
  // bytes can therefore look alike.
  for (const auto& path : paths) texts.push_back(path_text(path));
  return quoted_list(texts);
}

std::string exit_code_text(std::optional<std::int32_t> code) {
  // Tests whether a code is present, not its value, so 0 gives "Some(0)".
  return code ? "Some(" + std::to_string(*code) + ")" : "None";
}

}  // namespace fdi
