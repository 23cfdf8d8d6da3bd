#pragma once

#include <span>

namespace fdi {

// The bytes of the launcher's executable (support/launcher/launcher.cpp).
std::span<const unsigned char> launcher_image() noexcept;

// Where the build put the launcher's executable.
const char* launcher_file() noexcept;

}  // namespace fdi
