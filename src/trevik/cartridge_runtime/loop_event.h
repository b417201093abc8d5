// LoopEvent: one item of the routing loop's inbox in host frame mode.
//
// The reader thread puts every frame it reads there, then the error that ended
// its reading, if any, and always InputEnded last; handler tasks' finished
// notices are relayed there too. One inbox keeps the loop's wait a single
// blocking receive, and each source's items stay in the order they were sent.
#pragma once

#include <variant>

#include "trevik/cbor_error.h"
#include "trevik/frame.h"
#include "trevik/message_id.h"

namespace trevik::cartridge_runtime {

// The reader thread has stopped: no frame will follow.
struct InputEnded {};

// The handler task of this request has ended (its terminal frame, if it wrote
// one, is already on the output channel).
struct HandlerFinished {
  MessageId request_id;
};

using LoopEvent = std::variant<Frame, CborError, InputEnded, HandlerFinished>;

}  // namespace trevik::cartridge_runtime
