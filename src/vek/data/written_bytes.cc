#include "vek/data/written_bytes.h"

#include <algorithm>
#include <limits>

namespace vek::data {

namespace {
constexpr uint64_t kNobody = std::numeric_limits<uint64_t>::max();
}  // namespace

WrittenBytes::WrittenBytes() : wake_at_(kNobody) {}

void WrittenBytes::add(uint64_t n) {
  if (n == 0) return;
  const uint64_t now = written_.fetch_add(n) + n;
  // A waiter publishes its position before it checks the count under the lock (all of it in
  // one total order), so it either sees these bytes or is woken here once it sleeps. Nobody
  // is woken before the nearest position is reached.
  if (now >= wake_at_.load()) {
    { std::lock_guard lock(mu_); }
    cv_.notify_all();
  }
}

void WrittenBytes::close() {
  closed_.store(true);
  { std::lock_guard lock(mu_); }
  cv_.notify_all();
}

void WrittenBytes::wait_for(uint64_t position, std::stop_token stop) const {
  auto reached = [&] { return written_.load() >= position || closed_.load(); };
  if (reached()) return;
  std::unique_lock lock(mu_);
  auto at = waiting_.insert(position);
  wake_at_.store(*waiting_.begin());
  cv_.wait(lock, stop, reached);
  waiting_.erase(at);
  wake_at_.store(waiting_.empty() ? kNobody : *waiting_.begin());
}

}  // namespace vek::data
