// WrittenBytes: how far a file's writer has come, for work that should start only once the
// writer comes near it (work that would otherwise only sit in memory).
//
// The writer thread adds to the count; others read it, or leave work for the writer to start
// once it gets to a position. Closing it (the writer has ended, whichever way) drops the work
// left, for good. Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace vek::data {

class WrittenBytes {
 public:
  WrittenBytes();

  // Called by the writer after each write.
  void add(uint64_t n);
  uint64_t load() const { return written_.load(); }

  // Runs `start` once `position` bytes are written: at once, on the caller's thread, when
  // they are already; else on the writer's thread, in the add() that gets there. Once the
  // count is closed, `start` is dropped without running (at once, when it is closed already):
  // whatever it holds is let go then. `start` must not call back into this count.
  void call_at(uint64_t position, std::function<void()> start) const;
  // No more bytes will come: the work left is dropped.
  void close();

 private:
  std::atomic<uint64_t> written_{0};
  std::atomic<bool> closed_{false};
  mutable std::mutex mu_;
  // The work left for positions, and the nearest of them (all ones when there is none): the
  // writer takes the lock only once it gets there.
  mutable std::multimap<uint64_t, std::function<void()>> starts_;
  mutable std::atomic<uint64_t> start_at_;
};

}  // namespace vek::data
