/*
 * Turns a frame into body parts that have passed the size limits, then puts a length prefix and
 * those parts on a descriptor. Encoding chooses between one contiguous buffer and parts around a
 * large payload; writing gathers up to four buffers and moves a cursor over them until every byte
 * is out or an error ends it.
 */
#include "trevik/cartridge_runtime/frame_writev.h"

#include <poll.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>

#include "trevik/frame_codec.h"
#include "trevik/io/frame_format.h"

namespace trevik::cartridge_runtime {

namespace {

// Payloads from this size on are written from the frame itself; a smaller one
// costs less copied into the body than a buffer and an iovec of its own.
constexpr size_t kPayloadLeftInPlaceFrom = 4096;

// A frame with no payload, or one of at most 4095 bytes, ends up wholly in `head` with the other
// parts empty; 4096 bytes already takes the split route.
common::Result<FrameBodyParts, CborError> encode_body(const Frame& frame) {
  if (frame.payload && frame.payload->size() >= kPayloadLeftInPlaceFrom) {
    return encode_frame_parts(frame);
  }
  auto whole = encode_frame(frame);
  if (!whole.ok()) return common::err(std::move(whole).error());
  FrameBodyParts body;
  body.head = std::move(whole).value();
  return body;
}

}  // namespace

common::Result<FrameBodyParts, CborError> encode_frame_within(const Frame& frame,
                                                              const Limits& limits) {
  auto body = encode_body(frame);
  if (!body.ok()) return common::err(std::move(body).error());
  uint64_t n = body->size();
  if (n > limits.max_frame) return common::err(CborError::frame_too_large(n, limits.max_frame));
  // Applies even when max_frame is set higher.
  if (n > kAbsoluteMaxFrame) return common::err(CborError::frame_too_large(n, kAbsoluteMaxFrame));
  return std::move(body).value();
}

common::Result<void, std::error_code> write_framed_body(int fd, const FrameBodyParts& body) {
  // Bodies are at most 16 MiB (encode_frame_within), so the length fits 4 bytes.
  const uint64_t n = body.size();
  // Most significant byte first: a body of 70000 bytes (0x00011170) gives 0, 1, 17, 112.
  std::array<uint8_t, kLengthPrefixBytes> prefix = {
      static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
      static_cast<uint8_t>(n)};
  std::array<iovec, 4> iov;
  int left = 0;
  auto add = [&iov, &left](const uint8_t* data, size_t size) {
    // Empty parts are left out, so `left` counts only buffers with bytes to write.
    if (size > 0) iov[left++] = iovec{const_cast<uint8_t*>(data), size};
  };
  add(prefix.data(), prefix.size());
  add(body.head.data(), body.head.size());
  add(body.payload.data(), body.payload.size());
  add(body.tail.data(), body.tail.size());
  iovec* next = iov.data();
  while (left > 0) {
    ssize_t put = ::writev(fd, next, left);
    if (put < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, -1) < 0 && errno != EINTR) {
          return common::err(std::error_code(errno, std::generic_category()));
        }
        continue;
      }
      return common::err(std::error_code(errno, std::generic_category()));
    }
    auto done = static_cast<size_t>(put);
    // With buffers of 4, 10 and 5000 bytes and a write of 100, the first two are dropped, `done`
    // falls to 86, and the last resumes at offset 86 with 4914 bytes left.
    while (left > 0 && done >= next->iov_len) {
      done -= next->iov_len;
      ++next;
      --left;
    }
    if (left > 0) {
      next->iov_base = static_cast<uint8_t*>(next->iov_base) + done;
      next->iov_len -= done;
    }
  }
  return {};
}

}  // namespace trevik::cartridge_runtime
