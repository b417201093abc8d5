// FrameReader: reads length-prefixed frames (frame_format.h) from a file
// descriptor and decodes them, within the connection's size limits.
//
// A length above the current max_frame (or above kAbsoluteMaxFrame) is refused
// before any of its body is read or allocated; the body buffer grows to a
// length only after that check, so a hostile length costs nothing. The
// body of a refused length stays unread, so the stream cannot be
// resynchronised: the caller ends the connection at the first error.
//
// The descriptor is borrowed (see BufferedFdReader). Not thread-safe: one
// thread owns a reader.
#pragma once

#include <optional>

#include "common/result.h"
#include "trevik/cbor_error.h"
#include "trevik/frame.h"
#include "trevik/io/buffered_fd_reader.h"
#include "trevik/io/frame_format.h"
#include "trevik/limits.h"

namespace trevik {

class FrameReader {
 public:
  explicit FrameReader(int fd, Limits limits = kOwnLimits);

  // The next frame; absent when the input ends cleanly at a frame boundary.
  // Errors: Io (a failed read), UnexpectedEof (the input ends inside a length
  // prefix or a body), FrameTooLarge, and the decoder's Decode and InvalidFrame
  // (a body of length 0 fails as Decode).
  common::Result<std::optional<Frame>, CborError> read();

  const Limits& limits() const { return limits_; }
  void set_limits(const Limits& limits) { limits_ = limits; }

 private:
  BufferedFdReader in_;
  Limits limits_;
  // The body of the frame being read. It keeps the size of the largest body
  // read so far, so that later bodies are neither allocated nor zeroed again.
  Bytes body_;
};

}  // namespace trevik
