// DiscardingFrameSender: the sender of output that nobody reads. It drops every
// frame and always succeeds; it holds no data, so it is trivially thread-safe.
#pragma once

#include "trevik/cartridge_runtime/frame_sender.h"

namespace trevik::cartridge_runtime {

class DiscardingFrameSender final : public FrameSender {
 public:
  common::Result<void, RuntimeError> send(const Frame&) override { return {}; }
};

}  // namespace trevik::cartridge_runtime
