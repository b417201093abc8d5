// TerminatedFlows: the bounded memory of flows that have ended with END or ERR,
// so that late frames of them can be suppressed. It keeps at most `cap` flows;
// inserting one more forgets the oldest, whose late frames are then written
// again instead of suppressed. The bound keeps a long-running cartridge at
// constant memory.
//
// Owned by the writer thread alone; not thread-safe.
#pragma once

#include <cstddef>
#include <deque>
#include <unordered_set>

#include "trevik/message_id.h"

namespace trevik {

class TerminatedFlows {
 public:
  // The bound the cartridge runtime's writer thread uses.
  static constexpr size_t kWriterCap = 1024;

  // An empty memory of at most `cap` flows; a cap of 0 is a caller defect and
  // stops the process ("TerminatedFlows cap must be positive").
  explicit TerminatedFlows(size_t cap);

  // Remembers the flow as ended. A flow already remembered keeps its place (it
  // does not become the newest); a full memory first forgets its oldest flow.
  void insert(const FlowKey& flow);

  bool contains(const FlowKey& flow) const { return set_.contains(flow); }

  size_t size() const { return order_.size(); }
  size_t cap() const { return cap_; }

 private:
  size_t cap_;
  std::deque<FlowKey> order_;        // oldest first
  std::unordered_set<FlowKey> set_;  // exactly the keys of order_
};

}  // namespace trevik
