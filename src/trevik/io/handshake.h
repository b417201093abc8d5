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
// down to the smaller of the host's and kOwnLimits, writes the reply with the
// writer's current limits, and only then gives both the negotiated limits,
// which it returns.
common::Result<Limits, CborError> handshake_accept(FrameReader& reader, FrameWriter& writer,
                                                   Bytes manifest, const PoolStates& pools);

// The negotiated initial credit; Handshake "initial_credit negotiates to zero
// (ours {}, theirs {}) — ..." when it comes to 0.
common::Result<uint64_t, CborError> negotiated_initial_credit(uint64_t ours, uint64_t theirs);

}  // namespace trevik
