// FairSemaphore: a counting semaphore whose waiters are served in arrival order,
// so a large request is not starved by a stream of small ones.
//
// Thread-safe. A wait ends when its permits are granted, when its stop token is
// triggered, or when the semaphore is closed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

#include "common/thread_annotations.h"

namespace vek::utils {

class FairSemaphore {
 public:
  enum class AcquireError { kClosed, kCancelled };

  explicit FairSemaphore(uint64_t permits) : available_(permits) {}
  FairSemaphore(const FairSemaphore&) = delete;
  FairSemaphore& operator=(const FairSemaphore&) = delete;

  // Waits until `n` permits are free and every earlier waiter is served, then takes them.
  // Returns nothing on success.
  std::optional<AcquireError> acquire(uint64_t n, std::stop_token stop = {});
  // Takes `n` permits at once, all or none.
  bool try_acquire(uint64_t n);
  void release(uint64_t n);
  uint64_t available() const;
  // How many acquire calls are queued, waiting for permits.
  size_t waiting() const;
  // Fails every waiter and every later acquire.
  void close();

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  uint64_t available_ GUARDED_BY(mutex_);
  std::deque<uint64_t> queue_ GUARDED_BY(mutex_);  // tickets of waiters, oldest first
  uint64_t next_ticket_ GUARDED_BY(mutex_) = 0;
  bool closed_ GUARDED_BY(mutex_) = false;
};

}  // namespace vek::utils
