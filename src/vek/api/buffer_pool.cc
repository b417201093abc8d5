#include "vek/api/buffer_pool.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <mutex>
#include <vector>

#include "common/thread_annotations.h"
#include "platform/page_memory.h"

namespace vek::api {

namespace {

// Capacities are rounded up to an eighth of their power of two (64 KiB at least), so that a
// buffer given back fits the next request of about the same size; at most 1/8 is spare.
std::size_t rounded_up(std::size_t capacity) {
  const std::size_t step = std::max<std::size_t>(std::bit_floor(capacity) / 8, 64 * 1024);
  if (capacity > SIZE_MAX - step) return capacity;
  return (capacity + step - 1) / step * step;
}

}  // namespace

struct BufferPool::State {
  State(std::size_t max_idle, std::size_t min_pooled)
      : max_idle(max_idle), min_pooled(min_pooled) {}

  const std::size_t max_idle;
  const std::size_t min_pooled;
  mutable std::mutex mu;
  // Sorted by capacity, smallest first.
  std::vector<ByteBuffer> idle GUARDED_BY(mu);

  ByteBuffer take(std::size_t capacity) {
    {
      std::lock_guard lock(mu);
      auto fit = std::find_if(idle.begin(), idle.end(),
                              [&](const ByteBuffer& b) { return b.capacity() >= capacity; });
      // A buffer many times too large stays for a request of its own size.
      if (fit != idle.end() && fit->capacity() / 4 <= capacity) {
        ByteBuffer out = std::move(*fit);
        idle.erase(fit);
        out.clear();
        return out;
      }
    }
    ByteBuffer fresh;
    // The pages the fill will touch are faulted in at once, several threads sharing the work.
    if (fresh.reserve(rounded_up(capacity))) platform::populate_pages(fresh.data(), capacity);
    return fresh;
  }

  void put(ByteBuffer bytes) {
    if (bytes.capacity() < min_pooled || max_idle == 0) return;
    ByteBuffer dropped;  // freed outside the lock
    std::lock_guard lock(mu);
    auto at = std::lower_bound(
        idle.begin(), idle.end(), bytes.capacity(),
        [](const ByteBuffer& b, std::size_t capacity) { return b.capacity() < capacity; });
    idle.insert(at, std::move(bytes));
    if (idle.size() > max_idle) {
      dropped = std::move(idle.front());
      idle.erase(idle.begin());
    }
  }
};

BufferPool::BufferPool(std::size_t max_idle, std::size_t min_pooled)
    : state_(std::make_shared<State>(max_idle, min_pooled)) {}

ByteBuffer BufferPool::take(std::size_t capacity) { return state_->take(capacity); }

void BufferPool::give_back(ByteBuffer bytes) { state_->put(std::move(bytes)); }

SharedBytes BufferPool::share(ByteBuffer bytes) {
  struct Holder {
    ByteBuffer bytes;
    std::weak_ptr<State> pool;
    ~Holder() {
      if (auto state = pool.lock()) state->put(std::move(bytes));
    }
  };
  auto holder = std::make_shared<Holder>();
  holder->bytes = std::move(bytes);
  holder->pool = state_;
  const std::uint8_t* data = holder->bytes.data();
  const std::size_t size = holder->bytes.size();
  return SharedBytes(std::shared_ptr<const void>(std::move(holder)), data, size);
}

std::size_t BufferPool::idle_count() const {
  std::lock_guard lock(state_->mu);
  return state_->idle.size();
}

}  // namespace vek::api
