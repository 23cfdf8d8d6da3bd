/*
 * Plain substring test on views; an empty part is always found.
 */
#pragma once

#include <string_view>

namespace fdi {

inline bool contains(std::string_view text, std::string_view part) noexcept {
  return text.find(part) != std::string_view::npos;
}

}  // namespace fdi
