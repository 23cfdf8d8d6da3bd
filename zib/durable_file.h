#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zib {

// Replaces the file's content atomically and durably: a temporary file beside
// it is written and fsynced, renamed over the file, and the directory fsynced.
// After a crash the file holds either the old content or the new, never a mix.
void replace_file_durably(const std::filesystem::path& file, std::string_view content);

// The file's whole content, or none when it does not exist.
std::optional<std::string> read_file_if_exists(const std::filesystem::path& file);

// Creates the directory and its missing parents (mode 0700).
void create_private_directories(const std::filesystem::path& dir);

// VOK_HOME, or $HOME/.vok when it is unset or empty.
std::filesystem::path vok_home_dir();

}  // namespace zib
