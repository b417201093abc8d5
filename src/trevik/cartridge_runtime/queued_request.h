// QueuedRequest: one REQ on its way through the request pools.
//
// The routing loop builds it when a REQ arrives and hands it to the pools; it
// comes back to the loop when the request is to start (admitted at once or
// later) or to be dropped (cancelled while it waited). Until then the pools
// own it, and the request's input frames collect in `input`. Move-only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/channel.h"
#include "ops/op.h"
#include "trevik/frame.h"
#include "trevik/message_id.h"

namespace trevik::cartridge_runtime {

struct QueuedRequest {
  MessageId request_id;
  std::optional<MessageId> routing_id;
  std::string cap;                // the cap URN text of the REQ, as sent
  std::string pattern;            // canonical text of the registered pattern serving it
  ops::OpFactory factory;         // makes the op when the request starts
  common::Receiver<Frame> input;  // the request's input frames while it waits
  uint64_t ticket = 0;            // set by the pools when the request joins the line
};

}  // namespace trevik::cartridge_runtime
