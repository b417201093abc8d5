// Progress of one download group: one item per file, counted through lock-free updaters, with
// group sums kept incrementally and a smoothed speed estimate.
//
// GroupProgress and ItemProgressUpdater are always held through shared pointers and are safe to
// use from any thread. Counter updates are atomic additions and compare-and-swap raises; the
// items map and the speed tracker each have their own mutex and no operation holds both.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/thread_annotations.h"
#include "vek/core/exp_weighted_moving_avg.h"
#include "vek/runtime/utils/unique_id.h"

namespace vek::data {

using ProgressClock = std::function<std::chrono::steady_clock::time_point()>;

struct ItemProgress {
  ItemProgress(std::shared_ptr<const std::string> item_name, utils::UniqueId item_id)
      : name(std::move(item_name)), id(item_id) {}

  const std::shared_ptr<const std::string> name;
  const utils::UniqueId id;
  std::atomic<uint64_t> total_bytes{0};  // only ever raised
  std::atomic<uint64_t> completed_bytes{0};
  std::atomic<uint64_t> transfer_bytes{0};  // only ever raised
  std::atomic<uint64_t> transfer_bytes_completed{0};
  std::atomic<bool> size_final{false};
};

struct ItemProgressSnapshot {
  std::string name;
  uint64_t total_bytes = 0;
  uint64_t completed_bytes = 0;
};

struct GroupProgressSnapshot {
  uint64_t total_bytes = 0;
  uint64_t total_bytes_completed = 0;
  uint64_t transfer_bytes = 0;
  uint64_t transfer_bytes_completed = 0;
  std::optional<double> completion_rate;  // bytes per second
  std::optional<double> transfer_rate;
};

// Turns successive totals into smoothed bytes-per-second rates. Not thread-safe on its own.
class SpeedTracker {
 public:
  SpeedTracker(std::chrono::nanoseconds window, uint32_t min_observations, ProgressClock clock);

  // Takes one sample unless no time has passed since the last one.
  void update(uint64_t completed, uint64_t transfer_completed);
  uint32_t samples() const { return samples_; }
  // Both rates, or nothing while fewer than the minimum samples were taken.
  std::optional<std::pair<double, double>> rates() const;

 private:
  ProgressClock clock_;
  std::chrono::steady_clock::time_point last_update_;
  core::ExpWeightedMovingAvg completed_rate_;
  core::ExpWeightedMovingAvg transfer_rate_;
  uint64_t last_completed_ = 0;
  uint64_t last_transfer_completed_ = 0;
  double half_life_secs_;
  uint32_t samples_ = 0;
  uint32_t min_observations_;
};

class ItemProgressUpdater;

class GroupProgress : public std::enable_shared_from_this<GroupProgress> {
 public:
  // A window that is not positive is taken as one nanosecond, the shortest half-life the
  // moving average accepts. The clock is the monotonic clock unless given.
  static std::shared_ptr<GroupProgress> with_speed_config(std::chrono::nanoseconds window,
                                                          uint32_t min_observations,
                                                          ProgressClock clock = {});

  GroupProgress(const GroupProgress&) = delete;
  GroupProgress& operator=(const GroupProgress&) = delete;

  // Registers an item (replacing one of the same id) and returns its updater.
  std::shared_ptr<ItemProgressUpdater> new_item(utils::UniqueId id, std::string name);
  std::optional<ItemProgressSnapshot> item_report(utils::UniqueId id) const;
  // The sums, with rates once enough samples were taken; every call is also a speed sample.
  GroupProgressSnapshot report();
  size_t n_items() const;
  // True when there is at least one item and each has a final size and all its bytes written.
  bool all_items_complete() const;

 private:
  friend class ItemProgressUpdater;
  GroupProgress(std::chrono::nanoseconds window, uint32_t min_observations, ProgressClock clock)
      : speed_(window, min_observations, std::move(clock)) {}

  mutable std::mutex items_mutex_;
  std::unordered_map<utils::UniqueId, std::shared_ptr<ItemProgress>> items_
      GUARDED_BY(items_mutex_);
  std::mutex speed_mutex_;
  SpeedTracker speed_ GUARDED_BY(speed_mutex_);
  std::atomic<uint64_t> total_bytes_{0};
  std::atomic<uint64_t> total_bytes_completed_{0};
  std::atomic<uint64_t> transfer_bytes_{0};
  std::atomic<uint64_t> transfer_bytes_completed_{0};
};

// Records counts of one item into the item and the group's sums at once. Lock-free.
class ItemProgressUpdater {
 public:
  ItemProgressUpdater(std::shared_ptr<ItemProgress> item, std::shared_ptr<GroupProgress> group)
      : item_(std::move(item)), group_(std::move(group)) {}

  // Raises the item's size to `size`; once a size was final, nothing changes any more.
  void update_item_size(uint64_t size, bool is_final);
  // Raises the item's transfer size to `size`.
  void update_transfer_size(uint64_t size);
  void add_completed_bytes(uint64_t n);
  void add_transfer_bytes_completed(uint64_t n);

  const std::shared_ptr<ItemProgress>& item() const { return item_; }

 private:
  std::shared_ptr<ItemProgress> item_;
  std::shared_ptr<GroupProgress> group_;
};

}  // namespace vek::data
