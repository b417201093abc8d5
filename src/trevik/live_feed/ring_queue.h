// RingQueue: a first-in first-out queue of live-feed items with a fixed capacity, its
// storage reserved once when it is made.
//
// Not thread-safe: the feed's state lock guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "trevik/cbor_value.h"

namespace trevik {

// One captured item on its way to the consumer. The producer supplies payload and times;
// `seq` is given by the feed.
struct RingItem {
  Bytes payload;
  uint64_t pts_us = 0;         // presentation time
  uint64_t capture_ts_us = 0;  // wall-clock capture time, microseconds since the Unix epoch
  uint64_t seq = 0;
};

class RingQueue {
 public:
  // capacity >= 1.
  explicit RingQueue(size_t capacity) : slots_(capacity) {}

  RingQueue(const RingQueue&) = delete;
  RingQueue& operator=(const RingQueue&) = delete;

  size_t capacity() const { return slots_.size(); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  bool full() const { return size_ == slots_.size(); }

  // Requires !full().
  void push_back(RingItem item) {
    slots_[(head_ + size_) % slots_.size()] = std::move(item);
    ++size_;
  }

  // Requires !empty().
  RingItem pop_front() {
    RingItem item = std::move(slots_[head_]);
    slots_[head_] = RingItem{};
    head_ = (head_ + 1) % slots_.size();
    --size_;
    return item;
  }

 private:
  std::vector<RingItem> slots_;
  size_t head_ = 0;
  size_t size_ = 0;
};

}  // namespace trevik
