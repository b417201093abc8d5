// write_gated: the writer thread's step for one frame on its way to the host.
// The frame's flow (id and routing id) decides, through the write decision,
// whether it still goes out: frames of a flow whose END or ERR was already
// written are stragglers, counted and dropped. A frame that goes out gets its
// flow's next sequence number and is written whole with its length prefix.
//
// A frame that cannot be sent at all (larger than the connection's frame
// limit, or not encodable) fails its own request only: it is dropped and
// counted, and when it belongs to a request's flow that flow ends with an ERR
// in its place ("FRAME_TOO_LARGE" or "FRAME_NOT_ENCODABLE", class internal,
// the codec's text as message) that takes the dropped frame's sequence
// number, so the host sees no gap. Only a failed write on the descriptor
// stops the writer.
//
// Runs on the writer thread only: `flows` is its alone; the counters are
// shared atomics.
#pragma once

#include "trevik/flow/drop_counters.h"
#include "trevik/flow/outgoing_flows.h"
#include "trevik/frame.h"
#include "trevik/limits.h"

namespace trevik::cartridge_runtime {

enum class WriteOutcome {
  kWritten,     // on the descriptor
  kSuppressed,  // a straggler of an ended flow
  kRefused,     // dropped as unsendable; its flow (if any) was ended with an ERR
  kFailed,      // the descriptor failed: the writer must stop
};

WriteOutcome write_gated(Frame frame, int fd, const Limits& limits, OutgoingFlows& flows,
                         DropCounters& drops);

}  // namespace trevik::cartridge_runtime
