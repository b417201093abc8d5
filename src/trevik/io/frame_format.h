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

// The most that a CHUNK frame adds around the data it carries: map header,
// version, kind, UUID id and routing id, seq, a stream id of up to 128 bytes,
// chunk index, checksum, and two string headers (the CBOR byte or text string
// that wraps the data, and the payload byte string holding that encoding).
// The largest such overhead is 221 bytes.
inline constexpr uint64_t kChunkFrameOverhead = 256;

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
