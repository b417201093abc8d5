// The checks and decoding that every received CHUNK goes through, for request
// input and peer-call responses alike.
#pragma once

#include <optional>
#include <string>

#include "common/result.h"
#include "trevik/cbor_value.h"
#include "trevik/frame.h"
#include "trevik/stream_error.h"

namespace trevik::cartridge_runtime {

// Why the CHUNK's payload cannot be trusted: no checksum field ("CHUNK frame
// missing required checksum field"), or one that is not the FNV-1a hash of the
// payload ("Checksum mismatch: expected=<frame's>, actual=<computed>", both
// decimal). None when it checks out. The frame must carry a payload.
std::optional<StreamError> chunk_checksum_fault(const Frame& chunk);

// The one CBOR value a CHUNK of a single-value stream carries (bytes after it
// are ignored), or StreamError::Decode with the reader's description.
common::Result<CborValue, StreamError> decode_chunk_value(const Bytes& payload);

// The text an open stream receives when its STREAM_END can no longer come (the
// request's or the response's END came first, or the reading of the input
// stopped), so that its reader never takes the cut-off data for whole.
std::string cut_off_stream_text(const std::string& stream_id);

// The text a stream receives when a second STREAM_START for its id replaces it.
std::string restarted_stream_text(const std::string& stream_id);

}  // namespace trevik::cartridge_runtime
