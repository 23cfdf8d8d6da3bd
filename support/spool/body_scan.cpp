#include "support/spool/body_scan.h"

#include <algorithm>

#include "support/text/utf8.h"

namespace fdi {
namespace {

// The length a lead byte announces; a byte no sequence starts with counts as
// one, for the check of the whole to refuse.
std::size_t announced_length(unsigned char lead) noexcept {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

}  // namespace

BodyScan::BodyScan(std::span<const std::string_view> markers)
    : markers_(markers), found_(markers.size(), false), missing_(markers.size()) {
  for (std::size_t i = 0; i < markers.size(); ++i) {
    if (markers[i].empty()) {
      found_[i] = true;
      --missing_;
    } else {
      overlap_ = std::max(overlap_, markers[i].size() - 1);
    }
  }
}

void BodyScan::add(std::string_view piece) {
  check_utf8(piece);
  if (missing_ != 0) search(piece);
}

void BodyScan::check_utf8(std::string_view piece) noexcept {
  if (!valid_) return;
  if (carried_ != 0) {
    const std::size_t length = announced_length(static_cast<unsigned char>(carry_[0]));
    std::size_t taken = 0;
    while (carried_ < length && taken < piece.size()) carry_[carried_++] = piece[taken++];
    if (carried_ < length) return;
    valid_ = is_valid_utf8(std::string_view(carry_.data(), length));
    carried_ = 0;
    if (!valid_) return;
    piece.remove_prefix(taken);
  }
  // A sequence that the piece begins and the next one ends waits for it.
  std::size_t whole = piece.size();
  for (std::size_t back = 1; back <= 3 && back <= piece.size(); ++back) {
    const auto byte = static_cast<unsigned char>(piece[piece.size() - back]);
    if ((byte & 0xC0) == 0x80) continue;
    if (announced_length(byte) > back) whole = piece.size() - back;
    break;
  }
  valid_ = is_valid_utf8(piece.substr(0, whole));
  for (const char byte : piece.substr(whole)) carry_[carried_++] = byte;
}

void BodyScan::search(std::string_view piece) {
  // Only a marker that straddles the seam needs the tail and the piece's
  // start side by side; one inside the piece is found in place.
  std::string seam;
  if (!tail_.empty()) {
    seam = tail_;
    seam.append(piece.substr(0, overlap_));
  }
  for (std::size_t i = 0; i < markers_.size(); ++i) {
    if (found_[i]) continue;
    if (piece.find(markers_[i]) != std::string_view::npos || seam.find(markers_[i]) != std::string::npos) {
      found_[i] = true;
      --missing_;
    }
  }
  if (piece.size() >= overlap_) {
    tail_.assign(piece.substr(piece.size() - overlap_));
  } else {
    tail_.append(piece);
    if (tail_.size() > overlap_) tail_.erase(0, tail_.size() - overlap_);
  }
}

}  // namespace fdi
