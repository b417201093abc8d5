#include "vek/data/written_bytes.h"

#include <limits>
#include <utility>
#include <vector>

namespace vek::data {

namespace {
constexpr uint64_t kNothingLeft = std::numeric_limits<uint64_t>::max();
}  // namespace

WrittenBytes::WrittenBytes() : start_at_(kNothingLeft) {}

void WrittenBytes::add(uint64_t n) {
  if (n == 0) return;
  const uint64_t now = written_.fetch_add(n) + n;
  // call_at publishes its position before it checks the count under the lock (all of it in
  // one total order), so it either sees these bytes or its work is seen here. The lock is
  // taken only once the nearest position is reached.
  if (now < start_at_.load()) return;
  std::vector<std::function<void()>> due;
  {
    std::lock_guard lock(mu_);
    const uint64_t written = written_.load();
    while (!starts_.empty() && starts_.begin()->first <= written) {
      due.push_back(std::move(starts_.begin()->second));
      starts_.erase(starts_.begin());
    }
    start_at_.store(starts_.empty() ? kNothingLeft : starts_.begin()->first);
  }
  for (auto& start : due) start();
}

void WrittenBytes::call_at(uint64_t position, std::function<void()> start) const {
  if (closed_.load()) return;
  if (written_.load() >= position) {
    start();
    return;
  }
  std::unique_lock lock(mu_);
  if (closed_.load()) return;
  auto at = starts_.emplace(position, std::move(start));
  start_at_.store(starts_.begin()->first);
  if (written_.load() < position) return;
  // The writer got there meanwhile, perhaps without seeing this position.
  std::function<void()> now = std::move(at->second);
  starts_.erase(at);
  start_at_.store(starts_.empty() ? kNothingLeft : starts_.begin()->first);
  lock.unlock();
  now();
}

void WrittenBytes::close() {
  std::multimap<uint64_t, std::function<void()>> dropped;
  {
    std::lock_guard lock(mu_);
    closed_.store(true);
    dropped.swap(starts_);
    start_at_.store(kNothingLeft);
  }
  // Let go here, outside the lock: what the work held may wake others as it goes.
  dropped.clear();
}

}  // namespace vek::data
