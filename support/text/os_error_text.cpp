/*
 * Formats an errno value as text, alone or after an action and a path.
 */
#include "support/text/os_error_text.h"

#include <cstring>

#include "support/text/quoted.h"

namespace fdi {

std::string os_error_reason(int code) {
  char buffer[256];
  // The returned pointer is used because the text need not be in buffer.
  return std::string(::strerror_r(code, buffer, sizeof buffer)) + " (os error " + std::to_string(code) + ")";
}

std::string os_error_description(std::string_view what, const std::filesystem::path& path, int code) {
  return std::string(what) + ' ' + path_text(path) + ": " + os_error_reason(code);
}

}  // namespace fdi
