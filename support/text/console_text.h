#pragma once

#include <string>
#include <string_view>

namespace fdi {

// A failure text as a terminal may show it: every control character but
// newline and tab (C0, DEL, and the C1 controls U+0080 to U+009F, which a
// terminal obeys as it does an ESC sequence), and every bidirectional control
// (the marks U+061C, U+200E and U+200F, the embeddings and overrides U+202A
// to U+202E, the isolates U+2066 to U+2069, which reorder what follows on
// the line), and every noncharacter (U+FFFE and the like, which no text may
// show and no report carry), written as quoted texts write it, \u{1b};
// everything else unchanged.
std::string console_text(std::string_view text);

}  // namespace fdi
