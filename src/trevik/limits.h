// Limits: the four connection limits exchanged in HELLO frames.
#pragma once

#include <cstdint>

namespace trevik {

struct Limits {
  uint64_t max_frame = 0;           // bytes of one encoded frame body
  uint64_t max_chunk = 0;           // bytes of one CHUNK payload
  uint64_t max_reorder_buffer = 0;  // frames held for reordering
  uint64_t initial_credit = 0;      // chunks a stream may send before its first grant

  bool operator==(const Limits&) const = default;
};

}  // namespace trevik
