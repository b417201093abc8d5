// StragglerCounters: how many frames of each kind the writer suppressed because
// their flow had already ended, one counter per kind (FrameType::ALL order).
//
// Thread-safe: relaxed atomic counters that wrap modulo 2^64. Shared
// (std::shared_ptr) between the writer thread, which records, and the heartbeat
// responder, which reports the total. A total read while others record is a sum
// of separate reads, not a snapshot of one instant.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "trevik/frame_type.h"

namespace trevik {

class StragglerCounters {
 public:
  StragglerCounters() = default;
  StragglerCounters(const StragglerCounters&) = delete;
  StragglerCounters& operator=(const StragglerCounters&) = delete;

  // Adds 1 for the kind and returns the total of all kinds read just after.
  uint64_t record(FrameType kind);

  uint64_t get(FrameType kind) const;
  uint64_t total() const;

 private:
  std::array<std::atomic<uint64_t>, FrameType::ALL.size()> counts_{};
};

}  // namespace trevik
