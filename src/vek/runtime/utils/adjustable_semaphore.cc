/*
 * Resizes a semaphore by keeping three figures in step: the target total, the free permits in the
 * fair semaphore, and the reductions still owed. Acquiring takes free permits and wraps them in a
 * permit object that keeps the semaphore alive. Dropping that object first pays owed reductions
 * and releases what is left. Raising the total cancels owed reductions before it hands out new
 * capacity, while lowering it takes free permits or adds to the debt.
 */
#include "vek/runtime/utils/adjustable_semaphore.h"

#include <algorithm>
#include <string>

#include "common/fatal.h"

namespace vek::utils {

std::shared_ptr<AdjustableSemaphore> AdjustableSemaphore::create(uint64_t initial, uint64_t min,
                                                                 uint64_t max) {
  constexpr uint64_t kPhysicalLimit = uint64_t{1} << 32;
  // Adding the remainder test to the quotient avoids the overflow that n + d - 1 could cause near
  // the top of the range.
  auto ceil_div = [](uint64_t n, uint64_t d) { return n / d + (n % d != 0 ? 1 : 0); };
  // The unit doubles until the maximum fits in 32 bits. For a maximum of 2^33, units 1 and 2 give
  // 2^33 and 2^32, both too many, and unit 4 gives 2^31.
  uint64_t unit = 1;
  while (ceil_div(max, unit) >= kPhysicalLimit) unit <<= 1;
  const uint64_t max_p = ceil_div(max, unit);
  const uint64_t min_p = ceil_div(min, unit);
  if (min_p > max_p) {
    common::fatal("min > max. min = " + std::to_string(min_p) + ", max = " + std::to_string(max_p));
  }
  const uint64_t initial_p = std::clamp(ceil_div(initial, unit), min_p, max_p);
  // The constructor is private, so std::make_shared cannot reach it.
  return std::shared_ptr<AdjustableSemaphore>(
      new AdjustableSemaphore(initial_p, min_p, max_p, unit));
}

common::Result<AdjustableSemaphorePermit, FairSemaphore::AcquireError>
AdjustableSemaphore::acquire_many(uint64_t n, std::stop_token stop) {
  uint32_t physical = to_physical_acquire(n);
  if (auto failure = semaphore_.acquire(physical, stop)) return common::err(*failure);
  return AdjustableSemaphorePermit(shared_from_this(), physical, physical);
}

uint32_t AdjustableSemaphore::to_physical_acquire(uint64_t n) const {
  if (n == 0) return 1;
  // Capping at the total keeps an oversized request from asking for more than exists: with unit 1
  // and total 8, a request for 20 takes 8. The cap also makes the cast to 32 bits fit.
  uint64_t total = std::max<uint64_t>(total_.load(), 1);
  return static_cast<uint32_t>(std::min(to_physical(n), total));
}

uint64_t AdjustableSemaphore::total_permits() const { return total_.load() * unit_; }

// Held permits are those that should exist, owed ones included, minus the free ones: total 6, owed
// 2 and free 0 means 8 held. The figures are read separately and may not match during a change, so
// the subtraction is guarded against wrapping. New capacity counts as held until its permit is
// dropped.
uint64_t AdjustableSemaphore::active_permits() const {
  uint64_t owed = total_.load() + pending_reductions_.load();
  uint64_t free = semaphore_.available();
  return (owed > free ? owed - free : 0) * unit_;
}

uint64_t AdjustableSemaphore::pay_pending(uint64_t n) {
  uint64_t pending = pending_reductions_.load();
  uint64_t paid;
  do {
    // A failed exchange reloads `pending`, so the amount is recomputed each round and the debt
    // cannot go below zero.
    paid = std::min(pending, n);
  } while (!pending_reductions_.compare_exchange_weak(pending, pending - paid));
  return paid;
}

std::optional<AdjustableSemaphorePermit> AdjustableSemaphore::increment_total_permits(uint64_t n) {
  std::lock_guard lock(resize_mutex_);
  uint64_t p = to_physical(n);
  if (p == 0) return std::nullopt;
  uint64_t old_total = total_.load();
  uint64_t new_total;
  do {
    if (old_total >= max_) return std::nullopt;
    // Comparing with the room left avoids overflow in the sum: maximum 10, total 7 and p = 5 gives
    // 10.
    new_total = p >= max_ - old_total ? max_ : old_total + p;
  } while (!total_.compare_exchange_weak(old_total, new_total));
  uint64_t added = new_total - old_total;
  // Cancelled reductions belong to permits still held, which will now return in full. With 3 added
  // and 2 owed, the new permit carries 1; it may even carry 0.
  uint64_t cancelled = pay_pending(added);
  return AdjustableSemaphorePermit(shared_from_this(), std::nullopt,
                                   static_cast<uint32_t>(added - cancelled));
}

std::optional<uint64_t> AdjustableSemaphore::decrement_total_permits(uint64_t n) {
  std::lock_guard lock(resize_mutex_);
  uint64_t p = to_physical(n);
  if (p == 0) return std::nullopt;
  uint64_t old_total = total_.load();
  uint64_t new_total;
  do {
    if (old_total <= min_) return std::nullopt;
    new_total = old_total - min_ < p ? min_ : old_total - p;
  } while (!total_.compare_exchange_weak(old_total, new_total));
  uint64_t removed = old_total - new_total;
  // Free permits leave the semaphore for good; otherwise returning permits pay them off.
  if (!semaphore_.try_acquire(removed)) pending_reductions_.fetch_add(removed);
  return removed * unit_;
}

std::optional<AdjustableSemaphorePermit> AdjustableSemaphore::increment_permits_to_target(
    uint64_t target) {
  uint64_t total = total_permits();
  if (total >= target) return std::nullopt;
  // The difference is rounded up to whole units, so the total may pass the target: unit 4, total 8
  // and target 9 gives 12, if the maximum allows.
  return increment_total_permits(target - total);
}

std::optional<uint64_t> AdjustableSemaphore::decrement_permits_to_target(uint64_t target) {
  uint64_t total = total_permits();
  if (target >= total) return std::nullopt;
  // Rounding up here can land below the target: unit 4, total 12 and target 9 gives 8, unless the
  // minimum stops it.
  return decrement_total_permits(total - target);
}

AdjustableSemaphorePermit::AdjustableSemaphorePermit(AdjustableSemaphorePermit&& other) noexcept
    : owner_(std::move(other.owner_)),
      acquired_(std::exchange(other.acquired_, std::nullopt)),
      count_(std::exchange(other.count_, 0)) {}

AdjustableSemaphorePermit& AdjustableSemaphorePermit::operator=(
    AdjustableSemaphorePermit&& other) noexcept {
  if (this != &other) {
    // The permits held so far must go back before they are overwritten. The self-move check keeps
    // an object from giving away its own.
    give_back();
    owner_ = std::move(other.owner_);
    acquired_ = std::exchange(other.acquired_, std::nullopt);
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

AdjustableSemaphorePermit::~AdjustableSemaphorePermit() { give_back(); }

void AdjustableSemaphorePermit::give_back() {
  if (!owner_) return;
  // Dropping 5 permits with 2 owed releases 3 and clears the debt.
  uint64_t paid = owner_->pay_pending(count_);
  if (acquired_) {
    // Paid-off permits are forgotten; the rest go back.
    uint64_t forgotten = std::min<uint64_t>(paid, *acquired_);
    owner_->semaphore_.release(*acquired_ - forgotten);
  } else {
    owner_->semaphore_.release(count_ - paid);
  }
  // The owner is let go last, since this may be the final reference to the semaphore. A null owner
  // also makes a repeated call do nothing.
  owner_.reset();
  acquired_.reset();
  count_ = 0;
}

std::optional<AdjustableSemaphorePermit> AdjustableSemaphorePermit::split(uint64_t n) {
  if (!owner_) return std::nullopt;
  uint64_t p = owner_->to_physical(n);
  if (p == 0 || count_ < p) return std::nullopt;
  // The count is divided, not copied, so no permit is returned twice: unit 4, count 5 and n = 10
  // moves 3 and keeps 2.
  count_ -= static_cast<uint32_t>(p);
  std::optional<uint32_t> moved;
  if (acquired_ && *acquired_ >= p) {
    *acquired_ -= static_cast<uint32_t>(p);
    moved = static_cast<uint32_t>(p);
  }
  return AdjustableSemaphorePermit(owner_, moved, static_cast<uint32_t>(p));
}

}  // namespace vek::utils
