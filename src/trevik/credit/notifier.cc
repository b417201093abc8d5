/*
 * Treats a changed generation as the wake-up, so a spurious return from the condition variable
 * just keeps waiting.
 */
#include "trevik/credit/notifier.h"

namespace trevik {

Notifier::Generation Notifier::generation() const {
  std::lock_guard lock(mu_);
  return generation_;
}

bool Notifier::wait_changed(Generation seen, std::stop_token stop) {
  std::unique_lock lock(mu_);
  ++waiting_;
  bool changed = cv_.wait(lock, stop, [&] { return generation_ != seen; });
  --waiting_;
  return changed;
}

void Notifier::notify_all() {
  {
    std::lock_guard lock(mu_);
    ++generation_;
  }
  // Signalled after unlocking, so a woken thread need not block on this one.
  cv_.notify_all();
}

size_t Notifier::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

}  // namespace trevik
