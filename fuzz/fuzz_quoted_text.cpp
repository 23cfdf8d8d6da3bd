// Quoted rendering of any text: printable (nothing invisible or control left
// raw), valid UTF-8, and unambiguous (parsing it gives the text back).
#include <unicode/uchar.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/quoted_parser.h"
#include "support/text/quoted.h"
#include "support/text/utf8.h"

namespace {

// Judges by Unicode general category whether a code point may stand unescaped. Of the space
// separators only U+0020 passes, so a no-break space must be escaped. Characters that extend a
// grapheme, such as U+0301, are refused too, since they would merge with the character before
// them.
bool shown_raw_is_allowed(char32_t c) {
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return false;
    case U_SPACE_SEPARATOR:
      return c == U' ';
    default:
      return !u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = fdi::decode_utf8_lossy(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::string rendering = fdi::quoted_text(text);
  // Checked before the walk below, so that the code points it judges come from well-formed text.
  if (!fdi::is_valid_utf8(rendering)) std::abort();
  fdi::for_each_code_point(rendering, [](char32_t c) {
    if (!shown_raw_is_allowed(c)) std::abort();
  });
  const auto parsed = fdi::fuzz::parse_quoted(rendering);
  // No result means the rendering breaks the quoted form; a different result means it stands for
  // another text.
  if (!parsed || *parsed != text) std::abort();
  return 0;
}
