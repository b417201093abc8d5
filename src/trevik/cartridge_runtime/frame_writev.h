// Writing one frame to the host's descriptor: the body is encoded and checked
// against the connection's limits first, then its 4-byte big-endian length and
// the body leave together in one writev, with nothing buffered in the process.
// The body stays in its parts (frame_codec.h): a CHUNK's payload goes to the
// descriptor from the frame itself, never copied into a body buffer.
// So a frame either reaches the descriptor whole or the write failed, and the
// host never waits for a later frame to see this one.
//
// The two steps are separate so that the caller can tell a frame that cannot
// be sent at all (encoding, size) from a descriptor that can no longer be
// written. Not thread-safe as to the descriptor: one thread writes it.
#pragma once

#include <cstdint>
#include <span>
#include <system_error>

#include "common/result.h"
#include "trevik/cbor_error.h"
#include "trevik/cbor_value.h"
#include "trevik/frame.h"
#include "trevik/frame_codec.h"
#include "trevik/limits.h"

namespace trevik::cartridge_runtime {

// The frame's body, in parts that borrow the frame's payload when it is large
// (keep the frame alive and unchanged until the body is written; a small
// payload is copied into the body). Errors: the encoder's CborError::Encode;
// FrameTooLarge when the body exceeds limits.max_frame (with that max) or the absolute 16 MiB limit
// (with that max).
common::Result<FrameBodyParts, CborError> encode_frame_within(const Frame& frame,
                                                              const Limits& limits);

// Writes the length prefix and the parts of `body` with one writev on a blocking descriptor,
// continuing after partial and interrupted writes (and waiting for room should
// the descriptor be non-blocking). An error is the system's; how much of the
// frame reached the descriptor is then undefined. A closed pipe is EPIPE, as
// SIGPIPE is ignored by the process.
common::Result<void, std::error_code> write_framed_body(int fd, const FrameBodyParts& body);

}  // namespace trevik::cartridge_runtime
