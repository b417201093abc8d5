// InputStream: one argument stream of a request (or one response stream of a
// peer call), as its consumer reads it. Items arrive on the stream's channel in
// the order the demultiplexer produced them; the stream ends when the channel is
// closed and empty.
//
// A stream under receive credit (host frame mode) carries a grant emitter, and
// reading returns credit the same way whichever reader is used: one consumed()
// per value taken, and a flush() of all held credit just before the reader
// waits on an empty channel, so the sender is never left without credit while
// the consumer idles. An error item returns no credit.
//
// Owned by one consumer; move-only. Reads block the calling thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "trevik/cartridge_runtime/input_grant_emitter.h"
#include "trevik/cartridge_runtime/input_rx.h"
#include "trevik/cbor_value.h"
#include "trevik/frame.h"
#include "trevik/stream_error.h"

namespace trevik::cartridge_runtime {

struct InputStream {
  // The media URN that STREAM_START named (empty when it named none), or the
  // URN a file-path argument's files were resolved to.
  std::string media_urn;
  std::optional<Meta> meta;
  InputRx rx;
  // Present for streams under receive credit only.
  std::optional<InputGrantEmitter> grant;
  // The sender made no length promise for the stream.
  bool unbounded = false;

  // The next item's value (its meta map dropped); nothing at the end of the
  // stream; or the error item that ended it.
  common::Result<std::optional<CborValue>, StreamError> recv_data();

  // Success for a bounded stream; for an unbounded one the refusal
  // "<operation> refused: stream is unbounded (no length promise) — consume
  // incrementally with recv() (L16)".
  common::Result<void, StreamError> check_bounded(std::string_view operation) const;

  // Reads the stream to its end into one buffer: a text item adds its UTF-8
  // bytes, a byte string its bytes, anything else its CBOR encoding. The first
  // error item is returned instead.
  common::Result<Bytes, StreamError> collect_bytes();

 private:
  // Returns the credit of one taken item and gives its value, or its error.
  common::Result<CborValue, StreamError> take(InputItem item);
};

}  // namespace trevik::cartridge_runtime
