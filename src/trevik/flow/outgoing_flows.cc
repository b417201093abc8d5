/*
 * Joins suppression, numbering and flow end: prepare comes before the write, written after its
 * success and with the same decision.
 */
#include "trevik/flow/outgoing_flows.h"

#include <utility>

#include "trevik/flow/data_flow.h"

namespace trevik {

using formal::request::Write;

OutgoingFlows::OutgoingFlows(std::shared_ptr<StragglerCounters> stragglers, size_t terminated_cap)
    : stragglers_(std::move(stragglers)), terminated_(terminated_cap) {}

Write OutgoingFlows::prepare(Frame& frame) {
  bool ended = terminated_.contains(frame.flow_key());
  Write decision = formal::request::write(ended, formal_frame_index(frame.frame_type));
  // Numbering a straggler would create a new counter for a flow whose counter was already removed
  // at its end.
  if (decision == Write::kSuppress) {
    stragglers_->record(frame.frame_type);
    return decision;
  }
  seq_.assign(frame);
  return decision;
}

void OutgoingFlows::written(const Frame& frame, Write decision) {
  if (decision != Write::kEmitTerminal) return;
  FlowKey flow = frame.flow_key();
  seq_.remove(flow);
  terminated_.insert(flow);
}

}  // namespace trevik
