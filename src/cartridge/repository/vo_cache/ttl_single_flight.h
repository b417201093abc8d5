// TtlSingleFlight: a keyed cache of answers with a lifetime, and one fetch in
// flight per key.
//
// get_or_try_init() answers a fresh cached value, or runs the caller's fetch:
// callers of one key queue on the key's gate in arrival order, and each one
// that gets the gate looks at the cache again before fetching, so concurrent
// callers of a key cost one fetch. Successful answers are stored with the
// instant they arrived and are fresh while younger than the lifetime; errors
// are never stored (the next caller in the queue fetches by itself). Expiry is
// lazy: an old entry is removed when its key is next read. Keys never wait on
// each other.
//
// Thread-safe. The entry and gate tables are locked only for a lookup or an
// update, never across a fetch and never both at once; a key's gate is held
// across its whole fetch and always taken first. Values are copied out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/result.h"
#include "common/thread_annotations.h"

namespace cartridge {

template <typename T>
class TtlSingleFlight {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Clock = std::function<TimePoint()>;

  // `now` is the monotonic clock entries are aged by (replaced in tests).
  explicit TtlSingleFlight(std::chrono::nanoseconds ttl,
                           Clock now = &std::chrono::steady_clock::now)
      : ttl_(ttl), now_(std::move(now)) {}
  TtlSingleFlight(const TtlSingleFlight&) = delete;
  TtlSingleFlight& operator=(const TtlSingleFlight&) = delete;

  // A copy of the key's value while it is fresh. An expired entry is removed.
  std::optional<T> fresh(std::string_view key) EXCLUDES(entries_mu_) {
    std::lock_guard lock(entries_mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    if (now_() - it->second.inserted_at < ttl_) return it->second.value;
    entries_.erase(it);
    return std::nullopt;
  }

  // The key's fresh value, or the value `init` (a callable returning
  // common::Result<T, E>) fetches, or its error.
  template <typename Init>
  std::invoke_result_t<Init&> get_or_try_init(std::string_view key, Init&& init) {
    return get_or_try_init(key, std::forward<Init>(init), std::stop_token(),
                           []() -> typename ErrorOf<std::invoke_result_t<Init&>>::type {
                             common::fatal("TtlSingleFlight: a wait without a stop token stopped");
                           });
  }

  // As above; a stop request while queued for the gate abandons the wait and
  // answers `on_stop()` (an E). A fetch under way is stopped by `init` itself.
  template <typename Init, typename OnStop>
  std::invoke_result_t<Init&> get_or_try_init(std::string_view key, Init&& init,
                                              std::stop_token stop, OnStop&& on_stop) {
    using R = std::invoke_result_t<Init&>;
    if (std::optional<T> v = fresh(key)) return R(std::move(*v));

    std::shared_ptr<Gate> gate;
    {
      std::lock_guard lock(inflight_mu_);
      auto it = inflight_.find(key);
      if (it == inflight_.end())
        it = inflight_.emplace(std::string(key), std::make_shared<Gate>()).first;
      gate = it->second;
    }
    if (!gate->acquire(stop)) return common::err(on_stop());
    GateRelease release{gate.get()};

    if (std::optional<T> v = fresh(key)) return R(std::move(*v));
    R result = init();
    if (!result.ok()) return result;
    {
      std::lock_guard lock(entries_mu_);
      entries_.insert_or_assign(std::string(key), CacheEntry{result.value(), now_()});
    }
    {
      std::lock_guard lock(inflight_mu_);
      auto it = inflight_.find(key);
      // Held only by the table and this caller: nobody is queued behind.
      if (it != inflight_.end() && it->second == gate && gate.use_count() == 2) inflight_.erase(it);
    }
    return result;
  }

  // Keys with a gate in the in-flight table.
  size_t gate_count() const EXCLUDES(inflight_mu_) {
    std::lock_guard lock(inflight_mu_);
    return inflight_.size();
  }

  // Callers holding the key's gate or queued for it.
  size_t callers_at_gate(std::string_view key) const EXCLUDES(inflight_mu_) {
    std::lock_guard lock(inflight_mu_);
    auto it = inflight_.find(key);
    if (it == inflight_.end()) return 0;
    return static_cast<size_t>(it->second.use_count() - 1);
  }

 private:
  template <typename R>
  struct ErrorOf;
  template <typename V, typename E>
  struct ErrorOf<common::Result<V, E>> {
    using type = E;
  };

  struct CacheEntry {
    T value;
    TimePoint inserted_at;
  };

  // A mutex that hands itself to its waiters in arrival order.
  class Gate {
   public:
    bool acquire(std::stop_token stop) {
      std::unique_lock lock(mu_);
      const uint64_t ticket = next_ticket_++;
      queue_.push_back(ticket);
      bool got = changed_.wait(lock, stop, [&] { return !held_ && queue_.front() == ticket; });
      if (!got) {
        for (auto it = queue_.begin(); it != queue_.end(); ++it) {
          if (*it == ticket) {
            queue_.erase(it);
            break;
          }
        }
        lock.unlock();
        changed_.notify_all();
        return false;
      }
      queue_.pop_front();
      held_ = true;
      return true;
    }
    void release() {
      {
        std::lock_guard lock(mu_);
        held_ = false;
      }
      changed_.notify_all();
    }

   private:
    std::mutex mu_;
    std::condition_variable_any changed_;
    bool held_ GUARDED_BY(mu_) = false;
    std::deque<uint64_t> queue_ GUARDED_BY(mu_);
    uint64_t next_ticket_ GUARDED_BY(mu_) = 0;
  };

  struct GateRelease {
    Gate* gate;
    ~GateRelease() { gate->release(); }
  };

  const std::chrono::nanoseconds ttl_;
  const Clock now_;
  std::mutex entries_mu_;
  std::map<std::string, CacheEntry, std::less<>> entries_ GUARDED_BY(entries_mu_);
  mutable std::mutex inflight_mu_;
  std::map<std::string, std::shared_ptr<Gate>, std::less<>> inflight_ GUARDED_BY(inflight_mu_);
};

}  // namespace cartridge
