/*
 * Encodes a frame, checks its size, then passes prefix and body through one buffer and flushes it.
 * FrameWriter::write adds only its own buffer and limits to that path. Both size checks come
 * before the first write, so a refused frame leaves the stream at a frame boundary.
 */
#include "trevik/io/frame_writer.h"

#include <array>
#include <cstdint>

#include "trevik/frame_codec.h"

namespace trevik {

common::Result<void, CborError> write_frame_sync(BufferedFdWriter& out, const Frame& frame,
                                                 const Limits& limits) {
  auto body = encode_frame(frame);
  if (!body.ok()) return common::err(std::move(body).error());

  uint64_t n = body->size();
  if (n > limits.max_frame) return common::err(CborError::frame_too_large(n, limits.max_frame));
  if (n > kAbsoluteMaxFrame) return common::err(CborError::frame_too_large(n, kAbsoluteMaxFrame));

  // Most significant byte first, the order in which FrameReader::read puts it together: a body of
  // 300 bytes gets 00 00 01 2C. The checks above keep n within four bytes.
  std::array<uint8_t, kLengthPrefixBytes> prefix = {
      static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
      static_cast<uint8_t>(n)};
  if (auto r = out.write(prefix); !r.ok()) return common::err(CborError::io(r.error()));
  if (auto r = out.write(*body); !r.ok()) return common::err(CborError::io(r.error()));
  if (auto r = out.flush(); !r.ok()) return common::err(CborError::io(r.error()));
  return {};
}

FrameWriter::FrameWriter(int fd, Limits limits) : out_(fd), limits_(limits) {}

common::Result<void, CborError> FrameWriter::write(const Frame& frame) {
  return write_frame_sync(out_, frame, limits_);
}

}  // namespace trevik
