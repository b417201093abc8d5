/*
 * Serves blocking acquires in order through a queue of tickets. Each waiter sleeps until its
 * ticket is at the front and enough permits are free. Changes that could let a waiter proceed wake
 * all of them, and each rechecks its own condition.
 */
#include "vek/runtime/utils/fair_semaphore.h"

#include <algorithm>

namespace vek::utils {

std::optional<FairSemaphore::AcquireError> FairSemaphore::acquire(uint64_t n,
                                                                  std::stop_token stop) {
  std::unique_lock lock(mutex_);
  if (closed_) return AcquireError::kClosed;
  const uint64_t ticket = next_ticket_++;
  queue_.push_back(ticket);
  bool granted = changed_.wait(
      lock, stop, [&] { return closed_ || (queue_.front() == ticket && available_ >= n); });
  if (granted && !closed_) {
    available_ -= n;
    queue_.pop_front();
    // The next waiter is now at the front and may fit in what remains.
    changed_.notify_all();
    return std::nullopt;
  }
  // A cancelled ticket can be anywhere in the queue; left there, it would block those behind it.
  queue_.erase(std::find(queue_.begin(), queue_.end(), ticket));
  changed_.notify_all();
  return closed_ ? AcquireError::kClosed : AcquireError::kCancelled;
}

// This does not look at the queue, so it can take permits ahead of waiters.
bool FairSemaphore::try_acquire(uint64_t n) {
  std::lock_guard lock(mutex_);
  if (closed_ || available_ < n) return false;
  available_ -= n;
  return true;
}

void FairSemaphore::release(uint64_t n) {
  if (n == 0) return;
  std::lock_guard lock(mutex_);
  available_ += n;
  changed_.notify_all();
}

uint64_t FairSemaphore::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

size_t FairSemaphore::waiting() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void FairSemaphore::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

}  // namespace vek::utils
