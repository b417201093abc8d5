// FrameSender: where every outgoing frame of the cartridge runtime goes. The
// runtime never writes to a descriptor from an op: output streams, input credit
// emitters and peer calls hand their frames to a sender, and the sender decides
// where they end up (the host-mode output channel, standard output in
// command-line mode, or nowhere).
//
// Implementations are shared through std::shared_ptr and must be safe to call
// from several threads at once.
#pragma once

#include "common/result.h"
#include "trevik/frame.h"
#include "trevik/runtime_error.h"

namespace trevik::cartridge_runtime {

class FrameSender {
 public:
  FrameSender() = default;
  FrameSender(const FrameSender&) = delete;
  FrameSender& operator=(const FrameSender&) = delete;
  virtual ~FrameSender() = default;

  // Passes one frame on. The frame is read, not kept: an implementation that
  // queues it takes a copy.
  virtual common::Result<void, RuntimeError> send(const Frame& frame) = 0;

  // send() of a frame the caller has no further use for: a sender that queues
  // frames keeps this one as it is instead of copying it (a CHUNK's payload is
  // the bulk of the data). The default passes it to send().
  virtual common::Result<void, RuntimeError> send_owned(Frame frame) { return send(frame); }
};

}  // namespace trevik::cartridge_runtime
