// OutgoingFlows: the writer thread's bookkeeping for each frame it sends,
// combining the write decision, the terminated-flow memory, sequence numbers
// and straggler counts. Per frame:
//
//   auto decision = flows.prepare(frame);
//   if (decision == Write::kSuppress) continue;     // counted as a straggler
//   if (write_frame_sync(out, frame, limits).ok()) flows.written(frame, decision);
//
// A flow is marked ended only after its END or ERR was written successfully; a
// flow whose terminal frame failed to write keeps its counter.
//
// Owned by the writer thread alone; not thread-safe (the straggler counters it
// records into are).
#pragma once

#include <cstddef>
#include <memory>

#include "formal/generated/request_write.h"
#include "trevik/flow/seq_assigner.h"
#include "trevik/flow/straggler_counters.h"
#include "trevik/flow/terminated_flows.h"
#include "trevik/frame.h"

namespace trevik {

class OutgoingFlows {
 public:
  explicit OutgoingFlows(std::shared_ptr<StragglerCounters> stragglers,
                         size_t terminated_cap = TerminatedFlows::kWriterCap);

  // Decides the frame against its flow's end. kSuppress: the frame is a
  // straggler, counted under its kind and left unnumbered; it must not be
  // written. Otherwise the frame has its sequence number and may be written.
  formal::request::Write prepare(Frame& frame);

  // After `frame` was written successfully with the decision prepare() gave:
  // a terminal frame ends its flow (counter dropped, flow remembered as ended).
  void written(const Frame& frame, formal::request::Write decision);

  const SeqAssigner& seq() const { return seq_; }
  const TerminatedFlows& terminated() const { return terminated_; }
  const StragglerCounters& stragglers() const { return *stragglers_; }

 private:
  std::shared_ptr<StragglerCounters> stragglers_;
  SeqAssigner seq_;
  TerminatedFlows terminated_;
};

}  // namespace trevik
