/*
 * Keeps borrowed spans beside the offset at which each begins, so a copy finds its first piece by
 * binary search and then runs on across piece boundaries.
 */
#include "cartridge/refine/pieced_bytes.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "common/fatal.h"

namespace cartridge {

void PiecedBytes::append(std::span<const uint8_t> piece) {
  // Skipping empty pieces keeps the start offsets strictly increasing, so each offset belongs to
  // one piece.
  if (piece.empty()) return;
  pieces_.push_back(piece);
  starts_.push_back(size_);
  size_ += piece.size();
}

void PiecedBytes::copy(uint64_t at, uint64_t n, uint8_t* out) const {
  // Testing `at` first keeps size_ - at from wrapping.
  if (at > size_ || n > size_ - at) common::fatal("PiecedBytes::copy past the end of the bytes");
  if (n == 0) return;
  // The last piece that starts at or before `at`.
  auto it = std::upper_bound(starts_.begin(), starts_.end(), at);
  // With starts 0 and 10 and `at` 12, the search ends past both, so i is 1 and `within` is 2.
  size_t i = static_cast<size_t>(std::distance(starts_.begin(), it)) - 1;
  uint64_t within = at - starts_[i];
  while (n > 0) {
    const std::span<const uint8_t> piece = pieces_[i];
    const uint64_t take = std::min<uint64_t>(n, piece.size() - within);
    std::memcpy(out, piece.data() + within, static_cast<size_t>(take));
    out += take;
    n -= take;
    within = 0;
    ++i;
  }
}

}  // namespace cartridge
