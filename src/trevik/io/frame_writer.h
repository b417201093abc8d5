// Frame writing: encodes a frame, checks its size against the limits and writes
// it with its length prefix (frame_format.h), then flushes, so every frame
// leaves the process the moment it is complete.
//
// write_frame_sync serves the cartridge runtime's writer thread over its own
// buffered writer; FrameWriter bundles a buffered writer with the connection's
// limits for the handshake reply. Neither is thread-safe: one thread owns a
// writer. Descriptors are borrowed (see BufferedFdWriter).
#pragma once

#include "common/result.h"
#include "trevik/cbor_error.h"
#include "trevik/frame.h"
#include "trevik/io/buffered_fd_writer.h"
#include "trevik/io/frame_format.h"
#include "trevik/limits.h"

namespace trevik {

// Writes one frame and flushes. Errors: the encoder's (Encode); FrameTooLarge
// when the body exceeds limits.max_frame (with that max) or kAbsoluteMaxFrame
// (with that max), in which case nothing is written; Io when a write fails,
// after which the part of this frame that reached the stream is undefined.
common::Result<void, CborError> write_frame_sync(BufferedFdWriter& out, const Frame& frame,
                                                 const Limits& limits);

class FrameWriter {
 public:
  explicit FrameWriter(int fd, Limits limits = kOwnLimits);

  // write_frame_sync with this writer's limits.
  common::Result<void, CborError> write(const Frame& frame);

  const Limits& limits() const { return limits_; }
  void set_limits(const Limits& limits) { limits_ = limits; }

 private:
  BufferedFdWriter out_;
  Limits limits_;
};

}  // namespace trevik
