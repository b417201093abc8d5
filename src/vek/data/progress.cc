/*
 * Counts the bytes of a group of items and turns the sums into smoothed speeds. Updaters add to an
 * item's atomic counters and to the group's at the same time, so a report reads four sums instead
 * of walking the items. Sizes are only raised, and just the amount raised goes to the group, which
 * keeps its sums in step with the items. Speeds are sampled only when a report is asked for, so
 * how often report() is called decides how soon rates appear.
 */
#include "vek/data/progress.h"

#include <algorithm>
#include <limits>

namespace vek::data {

namespace {

double seconds(std::chrono::nanoseconds d) { return static_cast<double>(d.count()) / 1e9; }

ProgressClock or_steady(ProgressClock clock) {
  if (clock) return clock;
  return [] { return std::chrono::steady_clock::now(); };
}

// Takes the value without checking for an error, so the half-life must already be one the average
// accepts; with_speed_config ensures this for the group.
core::ExpWeightedMovingAvg make_average(std::chrono::nanoseconds half_life,
                                        const ProgressClock& clock) {
  return std::move(core::ExpWeightedMovingAvg::new_time_decay(half_life, clock)).value();
}

// Raises `counter` to `target` if it is lower; returns the amount raised.
uint64_t raise_to(std::atomic<uint64_t>& counter, uint64_t target) {
  uint64_t current = counter.load(std::memory_order_acquire);
  // A failed exchange reloads `current`, so the loop ends once another thread has raised the
  // counter far enough. Racing calls share out the rise without overlap: from 100, raises to 150
  // and 180 return 50 and 30, or 0 and 80.
  while (current < target) {
    if (counter.compare_exchange_weak(current, target, std::memory_order_seq_cst)) {
      return target - current;
    }
  }
  return 0;
}

}  // namespace

SpeedTracker::SpeedTracker(std::chrono::nanoseconds window, uint32_t min_observations,
                           ProgressClock clock)
    : clock_(or_steady(std::move(clock))),
      last_update_(clock_()),
      completed_rate_(make_average(window, clock_)),
      transfer_rate_(make_average(window, clock_)),
      half_life_secs_(seconds(window)),
      min_observations_(min_observations) {}

void SpeedTracker::update(uint64_t completed, uint64_t transfer_completed) {
  auto now = clock_();
  double elapsed = seconds(now - last_update_);
  // Leaves the last totals untouched, so bytes that arrived in a zero-length interval count in the
  // next sample.
  if (!(elapsed > 0)) return;
  // The first interval counts as at least one half-life, so one early burst does not read as
  // a huge speed.
  double weight = samples_ == 0 ? std::max(elapsed, half_life_secs_) : elapsed;
  // A total below the last one counts as no progress, since the unsigned subtraction would wrap.
  // It can happen because report() loads the sums before it takes the speed lock.
  uint64_t delta = completed > last_completed_ ? completed - last_completed_ : 0;
  uint64_t transfer_delta = transfer_completed > last_transfer_completed_
                                ? transfer_completed - last_transfer_completed_
                                : 0;
  // With a half-life of 10 s, a first sample after 1 s is weighted as 10 s, and a second one 1 s
  // later as 1 s.
  completed_rate_.update_with_weight(static_cast<double>(delta), weight);
  transfer_rate_.update_with_weight(static_cast<double>(transfer_delta), weight);
  last_completed_ = completed;
  last_transfer_completed_ = transfer_completed;
  last_update_ = now;
  // Stops at the maximum: wrapping to 0 would withdraw the rates and treat the next interval as
  // the first.
  if (samples_ != std::numeric_limits<uint32_t>::max()) ++samples_;
}

std::optional<std::pair<double, double>> SpeedTracker::rates() const {
  if (samples_ < min_observations_) return std::nullopt;
  return std::make_pair(completed_rate_.value(), transfer_rate_.value());
}

std::shared_ptr<GroupProgress> GroupProgress::with_speed_config(std::chrono::nanoseconds window,
                                                                uint32_t min_observations,
                                                                ProgressClock clock) {
  if (window.count() <= 0) window = std::chrono::nanoseconds(1);
  // The constructor is private, which rules out std::make_shared; new_item needs shared ownership
  // for shared_from_this().
  return std::shared_ptr<GroupProgress>(
      new GroupProgress(window, min_observations, std::move(clock)));
}

std::shared_ptr<ItemProgressUpdater> GroupProgress::new_item(utils::UniqueId id, std::string name) {
  auto item =
      std::make_shared<ItemProgress>(std::make_shared<const std::string>(std::move(name)), id);
  {
    // Only the map needs the lock. The updater of a replaced item keeps its own ItemProgress and
    // still adds to the group's sums.
    std::lock_guard lock(items_mutex_);
    items_[id] = item;
  }
  return std::make_shared<ItemProgressUpdater>(std::move(item), shared_from_this());
}

std::optional<ItemProgressSnapshot> GroupProgress::item_report(utils::UniqueId id) const {
  std::lock_guard lock(items_mutex_);
  auto it = items_.find(id);
  if (it == items_.end()) return std::nullopt;
  const ItemProgress& item = *it->second;
  return ItemProgressSnapshot{*item.name, item.total_bytes.load(std::memory_order_acquire),
                              item.completed_bytes.load(std::memory_order_acquire)};
}

GroupProgressSnapshot GroupProgress::report() {
  GroupProgressSnapshot snapshot;
  // The sums are loaded one by one, so a report made during updates may mix slightly different
  // moments.
  snapshot.total_bytes = total_bytes_.load(std::memory_order_acquire);
  snapshot.total_bytes_completed = total_bytes_completed_.load(std::memory_order_acquire);
  snapshot.transfer_bytes = transfer_bytes_.load(std::memory_order_acquire);
  snapshot.transfer_bytes_completed = transfer_bytes_completed_.load(std::memory_order_acquire);
  std::lock_guard lock(speed_mutex_);
  // Sampling comes before rates(), so this call's own sample counts towards the minimum.
  speed_.update(snapshot.total_bytes_completed, snapshot.transfer_bytes_completed);
  if (auto rates = speed_.rates()) {
    snapshot.completion_rate = rates->first;
    snapshot.transfer_rate = rates->second;
  }
  return snapshot;
}

size_t GroupProgress::n_items() const {
  std::lock_guard lock(items_mutex_);
  return items_.size();
}

bool GroupProgress::all_items_complete() const {
  std::lock_guard lock(items_mutex_);
  // std::all_of is true for an empty map, hence the separate answer.
  if (items_.empty()) return false;
  return std::all_of(items_.begin(), items_.end(), [](const auto& entry) {
    const ItemProgress& item = *entry.second;
    return item.size_final.load(std::memory_order_acquire) &&
           item.completed_bytes.load(std::memory_order_acquire) >=
               item.total_bytes.load(std::memory_order_acquire);
  });
}

void ItemProgressUpdater::update_item_size(uint64_t size, bool is_final) {
  if (item_->size_final.load(std::memory_order_acquire)) return;
  if (is_final) item_->size_final.store(true, std::memory_order_seq_cst);
  // Sizes of 100, then 250, add 100 and then 150 to the group; a later 200 adds nothing.
  uint64_t raised = raise_to(item_->total_bytes, size);
  if (raised > 0) group_->total_bytes_.fetch_add(raised, std::memory_order_seq_cst);
}

void ItemProgressUpdater::update_transfer_size(uint64_t size) {
  uint64_t raised = raise_to(item_->transfer_bytes, size);
  if (raised > 0) group_->transfer_bytes_.fetch_add(raised, std::memory_order_seq_cst);
}

void ItemProgressUpdater::add_completed_bytes(uint64_t n) {
  // Completed bytes are not capped at the item's size, so completion is tested with >= rather than
  // equality.
  item_->completed_bytes.fetch_add(n, std::memory_order_seq_cst);
  group_->total_bytes_completed_.fetch_add(n, std::memory_order_seq_cst);
}

void ItemProgressUpdater::add_transfer_bytes_completed(uint64_t n) {
  if (n == 0) return;
  group_->transfer_bytes_completed_.fetch_add(n, std::memory_order_seq_cst);
  item_->transfer_bytes_completed.fetch_add(n, std::memory_order_seq_cst);
}

}  // namespace vek::data
