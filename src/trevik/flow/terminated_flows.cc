/*
 * Pairs a queue for age with a set for lookup.
 */
#include "trevik/flow/terminated_flows.h"

#include "common/fatal.h"

namespace trevik {

TerminatedFlows::TerminatedFlows(size_t cap) : cap_(cap) {
  if (cap == 0) common::fatal("TerminatedFlows cap must be positive");
}

void TerminatedFlows::insert(const FlowKey& flow) {
  if (set_.contains(flow)) return;
  // With cap 2 holding A and B, inserting C forgets A.
  if (order_.size() == cap_) {
    set_.erase(order_.front());
    order_.pop_front();
  }
  order_.push_back(flow);
  set_.insert(flow);
}

}  // namespace trevik
