// WrittenBytes: how far a file's writer has come, for the tasks that wait for it to come near
// before they start work that would otherwise only sit in memory.
//
// The writer thread adds to the count; others read it or wait for it to reach a position.
// Closing it (the writer has ended, whichever way) lets every wait go for good. Thread-safe.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <stop_token>

namespace vek::data {

class WrittenBytes {
 public:
  WrittenBytes();

  // Called by the writer after each write.
  void add(uint64_t n);
  uint64_t load() const { return written_.load(); }

  // Waits until `position` bytes are written, `stop` is requested or the count is closed.
  void wait_for(uint64_t position, std::stop_token stop) const;
  // No more bytes will come: every wait returns.
  void close();

 private:
  std::atomic<uint64_t> written_{0};
  std::atomic<bool> closed_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  // The positions waited for, and the nearest of them (all ones when nobody waits): the writer
  // takes the lock only once it gets there.
  mutable std::multiset<uint64_t> waiting_;
  mutable std::atomic<uint64_t> wake_at_;
};

}  // namespace vek::data
