// The cartridge's side of the opening HELLO exchange: read and check the host's
// HELLO, negotiate the connection limits, answer with the cartridge's HELLO
// (negotiated limits, manifest, pool states).
//
// Runs before the connection's reader and writer threads start. Every failure
// is CborError::Handshake (or the reader's / writer's own error), and the
// connection is unusable after it.
#pragma once

#include <cstdint>

#include "common/result.h"
#include "trevik/cbor_error.h"
#include "trevik/cbor_value.h"
#include "trevik/io/frame_reader.h"
#include "trevik/io/frame_writer.h"
#include "trevik/limits.h"
#include "trevik/pools/pool_state.h"

namespace trevik {

// Reads the host's HELLO with the reader's current limits, negotiates each limit
// down to the smaller of the host's and kOwnLimits (max_chunk then also down to
// chunk_limit_for_frame of the negotiated max_frame), writes the reply with the
// writer's current limits, and only then gives both the negotiated limits,
// which it returns.
common::Result<Limits, CborError> handshake_accept(FrameReader& reader, FrameWriter& writer,
                                                   Bytes manifest, const PoolStates& pools);

// max_chunk lowered so that a CHUNK frame carrying a full chunk fits in
// max_frame (max_frame - kChunkFrameOverhead), but never below 1: with a frame
// limit too small for any chunk, chunks of 1 byte are refused one by one
// rather than the connection.
uint64_t chunk_limit_for_frame(uint64_t max_chunk, uint64_t max_frame);

// The negotiated initial credit; Handshake "initial_credit negotiates to zero
// (ours {}, theirs {}) — ..." when it comes to 0.
common::Result<uint64_t, CborError> negotiated_initial_credit(uint64_t ours, uint64_t theirs);

}  // namespace trevik
