// SeqReassembly: the state of one sequence stream while its items are put back
// together from CHUNKs that may cut an item anywhere. Used by the request input
// demultiplexer and by the peer-call response demultiplexer, each of which
// owns its streams' states on one thread (no lock).
#pragma once

#include <optional>
#include <vector>

#include "trevik/cartridge_runtime/input_grant_emitter.h"
#include "trevik/cartridge_runtime/input_item.h"
#include "trevik/cbor_value.h"
#include "trevik/frame.h"

namespace trevik::cartridge_runtime {

struct SeqReassembly {
  // The meta of the chunk that began the item being assembled; given to the
  // first item decoded after it, and to no other.
  std::optional<Meta> meta;
  // Received bytes that do not yet form a complete item.
  Bytes buffer;
  // A sibling of the stream's emitter: a chunk that only continues an item gets
  // its credit back at once, so a sender whose item is larger than its window
  // is not left waiting for a consumer that cannot see the item yet.
  std::optional<InputGrantEmitter> grant;

  // Takes one verified CHUNK payload and returns the items it completes, in
  // order. A chunk that begins a new item (empty buffer) brings its meta; one
  // that continues an item is granted back and its meta dropped. Malformed
  // bytes give one error item and empty the buffer.
  std::vector<InputItem> feed(std::optional<Meta> chunk_meta, const Bytes& payload);

  // The error for bytes still buffered when the stream ends ("sequence stream
  // ended mid-item: ..."), or none when the buffer is empty.
  std::optional<StreamError> leftover_error() const;
};

}  // namespace trevik::cartridge_runtime
