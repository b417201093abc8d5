#include "trevik/io/frame_reader.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "trevik/frame_codec.h"

namespace trevik {

FrameReader::FrameReader(int fd, Limits limits) : in_(fd), limits_(limits) {}

common::Result<std::optional<Frame>, CborError> FrameReader::read() {
  std::array<uint8_t, kLengthPrefixBytes> prefix;
  auto got = in_.read_full(prefix);
  if (!got.ok()) return common::err(CborError::io(got.error()));
  if (*got == 0) return std::optional<Frame>();
  // A peer that closes part-way through a prefix cut a frame short; only an end
  // at a frame boundary is a clean close.
  if (*got < prefix.size()) return common::err(CborError::unexpected_eof());

  uint64_t n = (uint64_t{prefix[0]} << 24) | (uint64_t{prefix[1]} << 16) |
               (uint64_t{prefix[2]} << 8) | uint64_t{prefix[3]};
  uint64_t max = std::min(limits_.max_frame, kAbsoluteMaxFrame);
  if (n > max) return common::err(CborError::frame_too_large(n, max));

  if (body_.size() < n) body_.resize(n);
  std::span<uint8_t> body(body_.data(), n);
  got = in_.read_full(body);
  if (!got.ok()) return common::err(CborError::io(got.error()));
  if (*got < body.size()) return common::err(CborError::unexpected_eof());

  auto frame = decode_frame(body);
  if (!frame.ok()) return common::err(std::move(frame).error());
  return std::optional<Frame>(std::move(frame).value());
}

}  // namespace trevik
