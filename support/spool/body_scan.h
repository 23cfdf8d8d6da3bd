#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fdi {

// What a body holds, learnt from its bytes in order, in pieces split anywhere:
// whether it is well-formed UTF-8 and whether it holds every marker. A body of
// any size costs only what its longest marker does.
class BodyScan {
 public:
  explicit BodyScan(std::span<const std::string_view> markers);

  void add(std::string_view piece);

  // Over everything added: a sequence cut off at the end is not well-formed.
  bool valid_utf8() const noexcept { return valid_ && carried_ == 0; }
  // True with no markers.
  bool holds_every_marker() const noexcept { return missing_ == 0; }

 private:
  void check_utf8(std::string_view piece) noexcept;
  void search(std::string_view piece);

  std::span<const std::string_view> markers_;
  std::vector<bool> found_;
  std::size_t missing_;
  std::size_t overlap_ = 0;  // the longest marker's length less one
  std::string tail_;         // the last overlap_ bytes added
  bool valid_ = true;
  std::array<char, 4> carry_{};  // a sequence begun but not yet ended
  std::size_t carried_ = 0;
};

}  // namespace fdi
