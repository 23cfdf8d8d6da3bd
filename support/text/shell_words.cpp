#include "support/text/shell_words.h"

#include "support/text/report_text.h"
#include "support/text/utf8.h"

namespace fdi {
namespace {

bool is_control(unsigned char byte) { return (byte < 0x20 && byte != '\n' && byte != '\t') || byte == 0x7F; }

// U+0080 to U+009F: the C1 controls, which a terminal acts on as it does on ESC.
bool is_c1_control(std::string_view sequence) {
  return sequence.size() == 2 && static_cast<unsigned char>(sequence[0]) == 0xC2 &&
         static_cast<unsigned char>(sequence[1]) < 0xA0;
}

void append_octal(std::string& out, unsigned char byte) {
  out += '\\';
  out += static_cast<char>('0' + (byte >> 6));
  out += static_cast<char>('0' + ((byte >> 3) & 7));
  out += static_cast<char>('0' + (byte & 7));
}

// Whether the sequence of length bytes at i (0: none well-formed starts there)
// is one a report cannot carry as it is.
bool needs_escape(std::string_view bytes, std::size_t i, std::size_t length) {
  return length == 0 || (length == 1 && is_control(static_cast<unsigned char>(bytes[i]))) ||
         is_c1_control(bytes.substr(i, length)) || noncharacter_at(bytes, i) != 0;
}

}  // namespace

bool fits_single_quotes(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t length = utf8_sequence_length(bytes, i);
    if (needs_escape(bytes, i, length)) return false;
    i += length;
  }
  return true;
}

std::string single_quoted(std::string_view bytes) {
  std::string out = "'";
  for (const char c : bytes) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string printf_format(std::string_view bytes) {
  std::string out = "'";
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t length = utf8_sequence_length(bytes, i);
    const auto byte = static_cast<unsigned char>(bytes[i]);
    if (needs_escape(bytes, i, length)) {
      append_octal(out, byte);
      ++i;
      continue;
    }
    if (byte == '\'') {
      out += "'\\''";
    } else if (byte == '%') {
      out += "%%";
    } else if (byte == '\\') {
      out += "\\\\";
    } else {
      out.append(bytes.data() + i, length);
    }
    i += length;
  }
  out += '\'';
  return out;
}

}  // namespace fdi
