// The frames a host would send for one command-line request: for each argument
// of the payload a STREAM_START, its value in CHUNKs, and a STREAM_END; then END.
// Pure apart from the fresh stream ids.
//
// Every CHUNK holds one whole CBOR item, as the request input demultiplexer
// decodes each CHUNK on its own: a byte or text string longer than kCliMaxChunk
// bytes is cut into consecutive strings of at most that many bytes (texts on
// character boundaries), each in a CHUNK of its own, which readers join again;
// any other value goes whole in one CHUNK (there is no frame limit in-process).
#pragma once

#include <vector>

#include "common/result.h"
#include "trevik/cbor_value.h"
#include "trevik/frame.h"
#include "trevik/message_id.h"
#include "trevik/runtime_error.h"

namespace trevik::cartridge_runtime {

// The request frames for `payload` (a CBOR argument array), all under
// `request_id`. Elements that are not maps with a text "media_urn" and a "value"
// are left out without a word; each taken value (of any CBOR type) gets a fresh
// stream id.
//
// Errors: Deserialize "Failed to parse CBOR arguments: {}" / "CBOR arguments must
// be an array"; Serialize "Failed to encode value: {}".
common::Result<std::vector<Frame>, RuntimeError> cli_request_frames(const Bytes& payload,
                                                                    const MessageId& request_id);

}  // namespace trevik::cartridge_runtime
