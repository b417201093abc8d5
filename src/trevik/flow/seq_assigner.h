// SeqAssigner: numbers the frames of each flow in the order they are written:
// 0, 1, 2, ... across all data-flow kinds of the flow together. Frames outside a
// request's data flow (data_flow.h) keep the seq they were built with.
//
// Owned by the writer thread alone; not thread-safe. Memory grows with the
// flows that are live: the caller removes a flow's counter when the flow ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "trevik/frame.h"
#include "trevik/message_id.h"

namespace trevik {

class SeqAssigner {
 public:
  SeqAssigner() = default;

  // Stamps the next seq of the frame's flow (id, routing_id) on a data-flow
  // frame, starting at 0 for a flow without a counter; other frames are left
  // unchanged.
  void assign(Frame& frame);

  // Forgets the flow's counter: its next frame is numbered 0 again. Nothing
  // happens for a flow without a counter.
  void remove(const FlowKey& flow);

  // Flows with a counter now.
  size_t size() const { return next_.size(); }

 private:
  std::unordered_map<FlowKey, uint64_t> next_;
};

}  // namespace trevik
