#pragma once

#include <string>
#include <string_view>

// Texts a POSIX shell reads back as exactly the bytes given, written so that
// they survive a report as they are (report_text.h leaves them unchanged):
// valid UTF-8, no control character but newline and tab, no noncharacter.
namespace fdi {

// True when single quotes alone carry the bytes through a report: valid
// UTF-8 without a control character other than newline and tab, and without
// a noncharacter.
bool fits_single_quotes(std::string_view bytes);

// The bytes in single quotes, each ' written as '\''. Precondition:
// fits_single_quotes(bytes).
std::string single_quoted(std::string_view bytes);

// A printf format, single-quoted, that prints exactly the bytes: % and a
// backslash doubled, each byte that does not fit single quotes (see above) as an
// octal escape \ooo, NUL included.
std::string printf_format(std::string_view bytes);

}  // namespace fdi
