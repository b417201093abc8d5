// ChannelFrameSender: the frame sender of host frame mode. It puts each frame
// on the output channel (a copy, or the frame itself when given with
// send_owned), from which the forwarder moves frames to
// the writer thread (forwarder.h, writer_thread.h); it never blocks and never
// waits for the host, as the channel is unbounded.
//
// Once the output channel's receiving end is gone (the writer has stopped and
// the forwarder with it), every send fails with the handler error "Output
// channel closed" and the dropped frame is counted in the shared DropCounters.
//
// Thread-safe: one sender may be shared by any number of threads. Each sender
// holds one sending end of the channel, so the channel stays open while any
// sender lives.
#pragma once

#include <memory>

#include "common/channel.h"
#include "common/result.h"
#include "trevik/cartridge_runtime/frame_sender.h"
#include "trevik/flow/drop_counters.h"
#include "trevik/frame.h"
#include "trevik/runtime_error.h"

namespace trevik::cartridge_runtime {

class ChannelFrameSender final : public FrameSender {
 public:
  ChannelFrameSender(common::Sender<Frame> output, std::shared_ptr<DropCounters> drops);

  common::Result<void, RuntimeError> send(const Frame& frame) override;
  // The same, queuing `frame` itself rather than a copy.
  common::Result<void, RuntimeError> send_owned(Frame frame) override;

 private:
  // The frame the closed channel handed back: counted, reported, refused.
  common::Result<void, RuntimeError> dropped(const Frame& frame);

  common::Sender<Frame> output_;
  std::shared_ptr<DropCounters> drops_;
};

}  // namespace trevik::cartridge_runtime
