// The frame body codec: one Frame <-> the bytes of one CBOR map whose keys are
// small unsigned integers (length prefixes and size limits live with frame I/O).
//
// Wire keys: 0 version, 1 frame_type, 2 id, 3 seq (always written), then when
// present 4 content_type, 5 meta, 6 payload, 7 len, 8 offset, 9 eof, 10 cap,
// 11 stream_id, 12 media_urn, 13 routing_id, 14 chunk_index, 15 chunk_count,
// 16 checksum, 17 is_sequence, 18 cancel_flag, 19 credit, 20 start_flag, 21 output.
//
// Both functions are pure; a failure leaves nothing behind.
#pragma once

#include <cstdint>
#include <span>

#include "common/result.h"
#include "trevik/cbor_error.h"
#include "trevik/frame.h"

namespace trevik {

// The frame body, or CborError::Encode with the CBOR writer's description (a text
// field or meta text that is not valid UTF-8, meta nested too deep).
common::Result<Bytes, CborError> encode_frame(const Frame& frame);

// The body of a frame in three consecutive parts, for a gather write that
// leaves a large payload where it is: `head` runs up to and including the
// header of the payload's byte string, `payload` is the frame's own payload
// (borrowed: valid while the frame lives unchanged; empty when it has none),
// and `tail` holds the rest. head + payload + tail == encode_frame(frame).
struct FrameBodyParts {
  Bytes head;
  std::span<const uint8_t> payload;
  Bytes tail;

  size_t size() const { return head.size() + payload.size() + tail.size(); }
};

// encode_frame in parts; the same failures.
common::Result<FrameBodyParts, CborError> encode_frame_parts(const Frame& frame);

// The frame in `body`, or CborError::Decode (not one well-formed CBOR item) or
// CborError::InvalidFrame (the item breaks a frame rule). Bytes after the first
// item are ignored. Integers outside a field's range are refused, never
// truncated or wrapped.
common::Result<Frame, CborError> decode_frame(std::span<const uint8_t> body);

}  // namespace trevik
