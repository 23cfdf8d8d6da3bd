#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fdi {

// Quoted rendering of a text for failure messages: wrapped in double quotes;
// backslash, double quote, newline, carriage return, tab and NUL escaped as
// \\ \" \n \r \t \0; any other character that is not printable (general
// category Cc, Cf, Cs, Co, Cn, Zl, Zp, or a space separator other than U+0020)
// or has Grapheme_Extend written as \u{hex}. Everything else, non-ASCII
// included, is kept. Precondition: text is valid UTF-8.
std::string quoted_text(std::string_view text);

// A path as text, each part that is not valid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// "[" + quoted items joined by ", " + "]".
std::string quoted_list(const std::vector<std::string>& texts);
std::string quoted_list(const std::vector<std::filesystem::path>& paths);

// "Some(<code>)" for an exit code, "None" for a process ended by a signal.
// What a bounded text says in place of what it left out: "[… N more <what>]",
// e.g. what = "bytes not kept".
std::string more_not_shown(std::uint64_t count, std::string_view what);

std::string exit_code_text(std::optional<std::int32_t> code);

}  // namespace fdi
