/*
 * Numbers data-flow frames from one counter per flow.
 */
#include "trevik/flow/seq_assigner.h"

#include "trevik/flow/data_flow.h"

namespace trevik {

void SeqAssigner::assign(Frame& frame) {
  if (!in_data_flow(frame.frame_type)) return;
  // A missing counter is created as 0 here.
  uint64_t& next = next_[frame.flow_key()];
  frame.seq = next++;
}

void SeqAssigner::remove(const FlowKey& flow) { next_.erase(flow); }

}  // namespace trevik
