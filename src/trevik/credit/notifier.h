// Notifier: wakes every thread waiting at the moment of the wake-up, and lets a
// waiter register its interest before it tests the state it waits on, so that a
// wake-up between the test and the wait is never lost.
//
// A waiter reads generation() first, then tests its state (under the state's own
// lock, released again), then calls wait_changed() with the generation it read.
// notify_all() advances the generation; a waiter whose generation is already
// stale returns at once. No permit is stored: a wake-up reaches only those who
// registered before it, and each of them must test its state again.
//
// Thread-safe. The notifier's mutex is a leaf: it is never held while another
// lock is taken.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <stop_token>

#include "common/thread_annotations.h"

namespace trevik {

class Notifier {
 public:
  using Generation = uint64_t;

  Notifier() = default;
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Registers interest: the generation to pass to wait_changed().
  Generation generation() const;

  // Blocks until a notify_all() after `seen` was read. Returns false, without
  // waiting further, when `stop` is requested first (a default token never is).
  bool wait_changed(Generation seen, std::stop_token stop = {});

  // Wakes every current waiter.
  void notify_all();

  // How many threads are inside wait_changed() now (for diagnostics and tests).
  size_t waiting() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  Generation generation_ GUARDED_BY(mu_) = 0;
  size_t waiting_ GUARDED_BY(mu_) = 0;
};

}  // namespace trevik
