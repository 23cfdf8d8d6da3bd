#pragma once

#include <string>
#include <string_view>

namespace fdi {

// A noncharacter: U+FDD0 to U+FDEF, and the last two code points of every
// plane (U+FFFE, U+FFFF, U+1FFFE, ... U+10FFFF). Never meant to be shown.
bool is_noncharacter(char32_t code) noexcept;

// The noncharacter whose well-formed UTF-8 starts at bytes[i], or 0 (U+0000
// is none). Precondition: i < bytes.size().
char32_t noncharacter_at(std::string_view bytes, std::size_t i) noexcept;

// Whether an XML 1.0 document can carry the code point: tab, line feed,
// carriage return, and every scalar value from U+0020 up but U+FFFE and U+FFFF.
bool xml_carries(char32_t code) noexcept;

// Appends \u{hex}: the code point in lower-case hexadecimal, as quoted texts
// write a character they escape.
void append_code_escape(std::string& out, char32_t code);

// A text as the suite hands it to its reports (GoogleTest's XML and JSON):
// every code point XML cannot carry, and every noncharacter, written as
// quoted texts write it, \u{1b}; bytes that are not UTF-8 decoded as
// decode_utf8_lossy does. Everything else unchanged, so that any report
// of any text is well-formed.
std::string report_text(std::string_view text);

}  // namespace fdi
