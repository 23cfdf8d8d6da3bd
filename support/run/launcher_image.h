#pragma once

#include <span>

namespace fdi {

// The bytes of the launcher's executable (support/launcher/launcher.cpp).
std::span<const unsigned char> launcher_image() noexcept;

}  // namespace fdi
