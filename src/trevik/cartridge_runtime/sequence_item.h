// Reading the items of a sequence stream, whose chunks together carry a byte
// stream of consecutive CBOR items that chunk boundaries may cut anywhere.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "common/result.h"
#include "trevik/cbor_value.h"
#include "trevik/stream_error.h"

namespace trevik::cartridge_runtime {

struct SequenceItem {
  CborValue value;
  size_t consumed = 0;  // bytes the item took from the front of the buffer
};

// The first CBOR item of `buffer` (nesting up to 256 levels); nothing when the
// buffer ends inside the item (wait for more bytes; an empty buffer included);
// StreamError::Decode with the decoder's description when the bytes are
// malformed. Pure; any thread.
common::Result<std::optional<SequenceItem>, StreamError> try_decode_sequence_item(
    std::span<const uint8_t> buffer);

}  // namespace trevik::cartridge_runtime
