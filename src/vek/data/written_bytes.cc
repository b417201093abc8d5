#include "vek/data/written_bytes.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

namespace vek::data {

namespace {
constexpr uint64_t kNobody = std::numeric_limits<uint64_t>::max();
}  // namespace

WrittenBytes::WrittenBytes() : wake_at_(kNobody) {}

void WrittenBytes::update_wake_at() const {
  uint64_t at = waiting_.empty() ? kNobody : *waiting_.begin();
  if (!starts_.empty()) at = std::min(at, starts_.begin()->first);
  wake_at_.store(at);
}

void WrittenBytes::add(uint64_t n) {
  if (n == 0) return;
  const uint64_t now = written_.fetch_add(n) + n;
  // A waiter (or the caller of call_at) publishes its position before it checks the count
  // under the lock (all of it in one total order), so it either sees these bytes or is seen
  // here. Nobody is woken before the nearest position is reached.
  if (now < wake_at_.load()) return;
  std::vector<std::function<void()>> due;
  {
    std::lock_guard lock(mu_);
    const uint64_t written = written_.load();
    while (!starts_.empty() && starts_.begin()->first <= written) {
      due.push_back(std::move(starts_.begin()->second));
      starts_.erase(starts_.begin());
    }
    update_wake_at();
  }
  cv_.notify_all();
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
  update_wake_at();
  if (written_.load() < position) return;
  // The writer got there meanwhile, perhaps without seeing this position.
  std::function<void()> now = std::move(at->second);
  starts_.erase(at);
  update_wake_at();
  lock.unlock();
  now();
}

void WrittenBytes::close() {
  std::multimap<uint64_t, std::function<void()>> dropped;
  {
    std::lock_guard lock(mu_);
    closed_.store(true);
    dropped.swap(starts_);
    update_wake_at();
  }
  cv_.notify_all();
  // Let go here, outside the lock: what the work held may wake others as it goes.
  dropped.clear();
}

void WrittenBytes::wait_for(uint64_t position, std::stop_token stop) const {
  auto reached = [&] { return written_.load() >= position || closed_.load(); };
  if (reached()) return;
  std::unique_lock lock(mu_);
  auto at = waiting_.insert(position);
  update_wake_at();
  cv_.wait(lock, stop, reached);
  waiting_.erase(at);
  update_wake_at();
}

}  // namespace vek::data
