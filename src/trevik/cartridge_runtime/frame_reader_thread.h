// The reader thread of host frame mode, "kestrane-frame-reader": reads every
// frame the host sends on standard input with blocking reads and passes it to
// the routing loop's inbox. HEARTBEAT frames are answered here at once, the
// reply going straight onto the writer queue, so a heartbeat is answered even
// while the routing loop or the handlers are busy; the heartbeat itself is then
// passed on too (the loop's admission pass after it lets raised capacities take
// effect).
//
// The thread stops at the end of input, at a read error (put on the inbox
// first), when the writer queue is closed (the writer thread has ended) as it
// tries to answer a heartbeat, or when the inbox's receiver is gone. It puts
// InputEnded on the inbox as it stops and then drops everything it was given.
#pragma once

#include <memory>
#include <thread>

#include "common/channel.h"
#include "common/result.h"
#include "trevik/cartridge_runtime/heartbeat_responder.h"
#include "trevik/cartridge_runtime/loop_event.h"
#include "trevik/frame.h"
#include "trevik/io/frame_reader.h"
#include "trevik/runtime_error.h"

namespace trevik::cartridge_runtime {

inline constexpr const char* kFrameReaderThreadName = "kestrane-frame-reader";

// Starts the reader thread over `reader` (already set to the negotiated
// limits). The thread owns `input_fd`, the descriptor the reader reads, and
// closes it when it ends, so that a thread left running can never read from a
// descriptor number that has been reused. RuntimeError::Io when the thread
// cannot be started (everything handed in is dropped and the descriptor
// closed). The caller joins the thread, or detaches it when it leaves without
// waiting.
common::Result<std::thread, RuntimeError> spawn_frame_reader(std::unique_ptr<FrameReader> reader,
                                                             int input_fd,
                                                             HeartbeatResponder responder,
                                                             common::Sender<Frame> writer_queue,
                                                             common::Sender<LoopEvent> inbox);

// The reader loop itself, on the calling thread (what the thread runs).
void run_frame_reader(FrameReader& reader, const HeartbeatResponder& responder,
                      common::Sender<Frame>& writer_queue, common::Sender<LoopEvent>& inbox);

}  // namespace trevik::cartridge_runtime
