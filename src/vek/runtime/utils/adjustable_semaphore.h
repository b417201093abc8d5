// AdjustableSemaphore: a counting semaphore whose total can be raised and
// lowered at run time between a minimum and a maximum, even while permits are
// held.
//
// It counts in logical units (byte budgets of many gigabytes, or connections)
// mapped onto fewer than 2^32 physical permits through a power-of-two `unit`:
// a logical amount n needs ceil(n / unit) physical permits. Lowering the total
// never takes permits from holders: what cannot be removed at once is
// remembered as pending reductions and paid off by permits coming back.
//
// Used through a shared pointer. The four resizing operations are serialised by
// a mutex; acquiring, splitting and dropping permits are lock-free apart from
// the fair semaphore underneath. Between resizes, free plus held physical
// permits equal total + pending reductions.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "common/result.h"
#include "vek/runtime/utils/fair_semaphore.h"

namespace vek::utils {

class AdjustableSemaphorePermit;

class AdjustableSemaphore : public std::enable_shared_from_this<AdjustableSemaphore> {
 public:
  // Logical amounts. The initial amount is clamped into [min, max]; a minimum
  // above the maximum (after conversion) stops the process with
  // "min > max. min = {}, max = {}" (physical values).
  static std::shared_ptr<AdjustableSemaphore> create(uint64_t initial, uint64_t min, uint64_t max);

  AdjustableSemaphore(const AdjustableSemaphore&) = delete;
  AdjustableSemaphore& operator=(const AdjustableSemaphore&) = delete;

  // Waits for to_physical_acquire(n) physical permits. Fails only when the wait
  // is cancelled through `stop` (or the semaphore underneath is closed).
  common::Result<AdjustableSemaphorePermit, FairSemaphore::AcquireError> acquire_many(
      uint64_t n, std::stop_token stop = {});

  // ceil(n / unit), at most the total (taken as 1 when 0), and 1 for n = 0.
  uint32_t to_physical_acquire(uint64_t n) const;

  uint64_t total_permits() const;
  // The logical amount currently held.
  uint64_t active_permits() const;
  uint64_t unit() const { return unit_; }

  // Raises the total by ceil(n / unit) physical permits (clipped at the maximum),
  // cancelling pending reductions first. The new capacity comes back as a permit
  // that enters the semaphore when dropped; nothing when the total did not move.
  std::optional<AdjustableSemaphorePermit> increment_total_permits(uint64_t n);
  // Lowers the total (clipped at the minimum); permits that are not free now are
  // removed as they come back. The logical amount taken off, or nothing.
  std::optional<uint64_t> decrement_total_permits(uint64_t n);
  std::optional<AdjustableSemaphorePermit> increment_permits_to_target(uint64_t target);
  std::optional<uint64_t> decrement_permits_to_target(uint64_t target);

 private:
  friend class AdjustableSemaphorePermit;

  AdjustableSemaphore(uint64_t initial, uint64_t min, uint64_t max, uint64_t unit)
      : semaphore_(initial), total_(initial), min_(min), max_(max), unit_(unit) {}

  uint64_t to_physical(uint64_t n) const { return n / unit_ + (n % unit_ != 0 ? 1 : 0); }
  // Takes up to `n` off pending reductions; answers how many.
  uint64_t pay_pending(uint64_t n);

  FairSemaphore semaphore_;
  std::atomic<uint64_t> total_;
  std::atomic<uint64_t> pending_reductions_{0};
  const uint64_t min_;
  const uint64_t max_;
  const uint64_t unit_;
  std::mutex resize_mutex_;
};

// Physical permits of an AdjustableSemaphore; gives them back when dropped.
// Move-only.
class AdjustableSemaphorePermit {
 public:
  AdjustableSemaphorePermit(AdjustableSemaphorePermit&& other) noexcept;
  AdjustableSemaphorePermit& operator=(AdjustableSemaphorePermit&& other) noexcept;
  AdjustableSemaphorePermit(const AdjustableSemaphorePermit&) = delete;
  AdjustableSemaphorePermit& operator=(const AdjustableSemaphorePermit&) = delete;
  ~AdjustableSemaphorePermit();

  // Physical permits this permit stands for.
  uint32_t count() const { return count_; }
  // Physical permits taken from the semaphore (absent for new capacity).
  std::optional<uint32_t> acquired() const { return acquired_; }

  // Carves ceil(n / unit) physical permits out of this one; nothing (and this
  // permit whole) when it holds fewer or n is 0.
  std::optional<AdjustableSemaphorePermit> split(uint64_t n);

 private:
  friend class AdjustableSemaphore;

  AdjustableSemaphorePermit(std::shared_ptr<AdjustableSemaphore> owner,
                            std::optional<uint32_t> acquired, uint32_t count)
      : owner_(std::move(owner)), acquired_(acquired), count_(count) {}
  void give_back();

  std::shared_ptr<AdjustableSemaphore> owner_;
  std::optional<uint32_t> acquired_;
  uint32_t count_ = 0;
};

}  // namespace vek::utils
