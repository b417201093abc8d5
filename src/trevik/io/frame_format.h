// The wire framing of frames between host and cartridge, in both directions:
//
//   length (4 bytes, unsigned, big-endian) | frame body (exactly `length` bytes)
//
// with no other delimiter, header or trailer. The body is one CBOR-encoded frame
// (frame_codec.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "trevik/credit/initial_credit.h"
#include "trevik/limits.h"

namespace trevik {

inline constexpr size_t kLengthPrefixBytes = 4;

// No frame body may exceed this in either direction, whatever limit was
// negotiated.
inline constexpr uint64_t kAbsoluteMaxFrame = 16'777'216;

// Buffer size of the buffered byte reader and writers under frame I/O.
inline constexpr size_t kFrameIoBufferBytes = 8192;

// The limits the cartridge offers, negotiates against and uses until the
// handshake has ended.
inline constexpr Limits kOwnLimits{
    .max_frame = 3'670'016,
    .max_chunk = 262'144,
    .max_reorder_buffer = 64,
    .initial_credit = kOwnInitialCredit,
};

}  // namespace trevik
