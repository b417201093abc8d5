// PiecedBytes: bytes laid end to end in pieces, read as one run from offset 0.
//
// A header probe's ranges come as separate reads, each possibly shared with
// other requests; reading them through this view parses them as one buffer
// without copying them together. Borrows the pieces: each must outlive the
// view and every cursor over it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace cartridge {

class PiecedBytes {
 public:
  PiecedBytes() = default;
  explicit PiecedBytes(std::span<const uint8_t> bytes) { append(bytes); }

  // Lays `piece` after the bytes so far; an empty piece changes nothing.
  void append(std::span<const uint8_t> piece);

  uint64_t size() const { return size_; }

  // Copies the `n` bytes from `at` into `out`; they must lie within the bytes.
  void copy(uint64_t at, uint64_t n, uint8_t* out) const;

 private:
  std::vector<std::span<const uint8_t>> pieces_;
  std::vector<uint64_t> starts_;  // the offset of each piece's first byte
  uint64_t size_ = 0;
};

}  // namespace cartridge
