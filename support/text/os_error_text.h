#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace fdi {

// "<system message> (os error N)"
std::string os_error_reason(int code);

// "<what> <path>: <system message> (os error N)"
std::string os_error_description(std::string_view what, const std::filesystem::path& path, int code);

}  // namespace fdi
