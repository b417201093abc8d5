// WrittenBytes: how far a file's writer has come, for the tasks that wait for it to come near
// before they start work that would otherwise only sit in memory.
//
// The writer thread adds to the count; others read it, wait for it to reach a position, or
// leave work for the writer to start once it gets there. Closing it (the writer has ended,
// whichever way) lets every wait go and drops the work left, for good. Thread-safe.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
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
  // Runs `start` once `position` bytes are written: at once, on the caller's thread, when
  // they are already; else on the writer's thread, in the add() that gets there. Once the
  // count is closed, `start` is dropped without running (at once, when it is closed already):
  // whatever it holds is let go then. `start` must not call back into this count.
  void call_at(uint64_t position, std::function<void()> start) const;
  // No more bytes will come: every wait returns, and the work left is dropped.
  void close();

 private:
  std::atomic<uint64_t> written_{0};
  std::atomic<bool> closed_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  // Brings wake_at_ to the nearest position waited for or due to start work; with mu_ held.
  void update_wake_at() const;

  // The positions waited for, the work left for positions, and the nearest of all of them (all
  // ones when there is none): the writer takes the lock only once it gets there.
  mutable std::multiset<uint64_t> waiting_;
  mutable std::multimap<uint64_t, std::function<void()>> starts_;
  mutable std::atomic<uint64_t> wake_at_;
};

}  // namespace vek::data
