#include "trevik/cartridge_runtime/frame_writev.h"

#include <poll.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>

#include "trevik/frame_codec.h"
#include "trevik/io/frame_format.h"

namespace trevik::cartridge_runtime {

common::Result<FrameBodyParts, CborError> encode_frame_within(const Frame& frame,
                                                              const Limits& limits) {
  auto body = encode_frame_parts(frame);
  if (!body.ok()) return common::err(std::move(body).error());
  uint64_t n = body->size();
  if (n > limits.max_frame) return common::err(CborError::frame_too_large(n, limits.max_frame));
  if (n > kAbsoluteMaxFrame) return common::err(CborError::frame_too_large(n, kAbsoluteMaxFrame));
  return std::move(body).value();
}

common::Result<void, std::error_code> write_framed_body(int fd, const FrameBodyParts& body) {
  auto written = write_framed_bodies(fd, std::span(&body, 1));
  if (!written.ok()) return common::err(written.error().error);
  return {};
}

common::Result<void, FramedWriteFailure> write_framed_bodies(
    int fd, std::span<const FrameBodyParts> bodies) {
  // Bodies are at most 16 MiB (encode_frame_within), so each length fits 4 bytes.
  std::vector<std::array<uint8_t, kLengthPrefixBytes>> prefixes(bodies.size());
  std::vector<iovec> iov;
  std::vector<size_t> frame_of;  // iov[i] belongs to bodies[frame_of[i]]
  iov.reserve(4 * bodies.size());
  frame_of.reserve(4 * bodies.size());
  auto add = [&](size_t frame, const uint8_t* data, size_t size) {
    if (size == 0) return;
    iov.push_back(iovec{const_cast<uint8_t*>(data), size});
    frame_of.push_back(frame);
  };
  for (size_t f = 0; f < bodies.size(); ++f) {
    const FrameBodyParts& body = bodies[f];
    const uint64_t n = body.size();
    prefixes[f] = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                   static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    add(f, prefixes[f].data(), prefixes[f].size());
    add(f, body.head.data(), body.head.size());
    add(f, body.payload.data(), body.payload.size());
    add(f, body.tail.data(), body.tail.size());
  }

  size_t next = 0;
  while (next < iov.size()) {
    const int count = static_cast<int>(std::min<size_t>(iov.size() - next, IOV_MAX));
    ssize_t put = ::writev(fd, iov.data() + next, count);
    if (put < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
      }
      return common::err(
          FramedWriteFailure{std::error_code(errno, std::generic_category()), frame_of[next]});
    }
    auto done = static_cast<size_t>(put);
    while (next < iov.size() && done >= iov[next].iov_len) {
      done -= iov[next].iov_len;
      ++next;
    }
    if (next < iov.size()) {
      iov[next].iov_base = static_cast<uint8_t*>(iov[next].iov_base) + done;
      iov[next].iov_len -= done;
    }
  }
  return {};
}

}  // namespace trevik::cartridge_runtime
