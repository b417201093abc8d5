/*
 * Admits tasks through an atomic count of busy slots and runs them on a cached thread pool. A slot
 * is reserved before the task is submitted, then given back by the task's wrapper or, when the
 * pool refuses, by try_run() itself.
 */
#include "trevik/cartridge_runtime/checksum_helpers.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "platform/thread_name.h"

namespace trevik::cartridge_runtime {

namespace {

size_t helpers_for_machine() {
  const size_t cores = std::thread::hardware_concurrency();
  if (cores <= 1) return 0;
  // Integer division: 3 cores give 1 helper, 4 give 2, and 8 would give 4 but are held to 3.
  return std::clamp<size_t>(cores / 2, 1, 3);
}

}  // namespace

ChecksumHelpers::ChecksumHelpers(size_t count)
    : count_(count),
      pool_(common::CachedThreadPool::Options{
          std::chrono::seconds(10), [] { platform::set_current_thread_name("chunk-checksum"); }}) {}

// Task wrappers still touch busy_ as they end, so the pool is shut down while the members exist.
ChecksumHelpers::~ChecksumHelpers() { pool_.shutdown(); }

ChecksumHelpers& ChecksumHelpers::shared() {
  // Never destroyed: a stream may still be sending while the process exits.
  static auto* helpers = new ChecksumHelpers(helpers_for_machine());
  return *helpers;
}

bool ChecksumHelpers::try_run(common::Task task) {
  size_t busy = busy_.load(std::memory_order_relaxed);
  do {
    if (busy >= count_) return false;
  } while (!busy_.compare_exchange_weak(busy, busy + 1, std::memory_order_relaxed));
  bool taken = pool_.submit([this, task = std::move(task)]() mutable {
    task();
    busy_.fetch_sub(1, std::memory_order_release);
  });
  if (!taken) busy_.fetch_sub(1, std::memory_order_relaxed);
  return taken;
}

}  // namespace trevik::cartridge_runtime
