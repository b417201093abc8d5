// TtlSingleFlight: a keyed cache of answers with a lifetime, and one fetch in
// flight per key.
//
// get_or_try_init() answers a fresh cached value, or the outcome of a fetch:
// the first caller of a key that finds no fresh value starts a flight and runs
// its fetch; callers of the key that arrive while it is in the air wait for it
// and take its outcome, value or error, without fetching themselves. So a
// burst of callers costs one fetch, and against a failing source one failure,
// not one failure after the other. Successful answers are stored with the
// instant they arrived and are fresh while younger than the lifetime; errors
// are never stored: a caller that comes after a failed flight has landed
// starts a flight of its own. Expiry is lazy: an old entry is removed when its
// key is next read. Keys never wait on each other.
//
// A flight whose fetch is abandoned (its caller's stop token was stopped, or
// the fetch threw) lands with no outcome to share: its waiters then look again
// and one of them fetches.
//
// Thread-safe. The entry and flight tables are locked only for a lookup or an
// update, never across a fetch and never both at once. Values are copied out.
#pragma once

#include <any>
#include <chrono>
#include <condition_variable>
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
  // common::Result<T, E>) fetches, or its error; or the outcome of the
  // flight of the key under way when this call came.
  template <typename Init>
  std::invoke_result_t<Init&> get_or_try_init(std::string_view key, Init&& init) {
    return get_or_try_init(key, std::forward<Init>(init), std::stop_token(),
                           []() -> typename ErrorOf<std::invoke_result_t<Init&>>::type {
                             common::fatal("TtlSingleFlight: a wait without a stop token stopped");
                           });
  }

  // As above; a stop request while waiting for another caller's flight
  // abandons the wait and answers `on_stop()` (an E). A fetch under way is
  // stopped by `init` itself; its outcome, once this token is stopped, is
  // this caller's alone and is not shared with the flight's waiters.
  template <typename Init, typename OnStop>
  std::invoke_result_t<Init&> get_or_try_init(std::string_view key, Init&& init,
                                              std::stop_token stop, OnStop&& on_stop) {
    using R = std::invoke_result_t<Init&>;
    for (;;) {
      if (std::optional<T> v = fresh(key)) return R(std::move(*v));
      auto [flight, leads] = board(key);
      if (leads) return fly(key, std::move(flight), init, stop);
      if (!flight->wait(stop)) return common::err(on_stop());
      if (std::optional<R> shared = flight->template outcome<R>()) return std::move(*shared);
      // Abandoned: look again, and fetch if nobody else has.
    }
  }

  // Keys with a flight in the air.
  size_t flight_count() const EXCLUDES(flights_mu_) {
    std::lock_guard lock(flights_mu_);
    return flights_.size();
  }

  // Callers of the key's flight in the air: the one fetching and its waiters.
  size_t callers_in_flight(std::string_view key) const EXCLUDES(flights_mu_) {
    std::lock_guard lock(flights_mu_);
    auto it = flights_.find(key);
    if (it == flights_.end()) return 0;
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

  // One fetch of a key and the callers waiting for it. Lands once, with the
  // fetch's outcome (a common::Result) or with nothing to share.
  class Flight {
   public:
    // Waits until the flight lands: false when `stop` came first.
    bool wait(std::stop_token stop) {
      std::unique_lock lock(mu_);
      return landed_cv_.wait(lock, stop, [&] { return landed_; });
    }
    void land(std::any outcome) {
      {
        std::lock_guard lock(mu_);
        outcome_ = std::move(outcome);
        landed_ = true;
      }
      landed_cv_.notify_all();
    }
    // A copy of the landed outcome; none when there was nothing to share or
    // the fetch answered another type than the waiter expects.
    template <typename R>
    std::optional<R> outcome() {
      std::lock_guard lock(mu_);
      if (const R* r = std::any_cast<R>(&outcome_)) return *r;
      return std::nullopt;
    }

   private:
    std::mutex mu_;
    std::condition_variable_any landed_cv_;
    bool landed_ GUARDED_BY(mu_) = false;
    std::any outcome_ GUARDED_BY(mu_);
  };

  // The key's flight in the air, and whether this caller just started it.
  std::pair<std::shared_ptr<Flight>, bool> board(std::string_view key) EXCLUDES(flights_mu_) {
    std::lock_guard lock(flights_mu_);
    auto it = flights_.find(key);
    if (it != flights_.end()) return {it->second, false};
    auto flight = std::make_shared<Flight>();
    flights_.emplace(std::string(key), flight);
    return {std::move(flight), true};
  }

  // Takes the flight off the table, so that later callers start their own,
  // then lets its waiters go with `outcome`. Runs once per flight, also when
  // the fetch throws.
  class Landing {
   public:
    Landing(TtlSingleFlight& cache, std::string_view key, std::shared_ptr<Flight> flight)
        : cache_(cache), key_(key), flight_(std::move(flight)) {}
    Landing(const Landing&) = delete;
    Landing& operator=(const Landing&) = delete;
    ~Landing() { land(std::any()); }
    void land(std::any outcome) {
      if (!flight_) return;
      {
        std::lock_guard lock(cache_.flights_mu_);
        auto it = cache_.flights_.find(key_);
        if (it != cache_.flights_.end() && it->second == flight_) cache_.flights_.erase(it);
      }
      flight_->land(std::move(outcome));
      flight_.reset();
    }

   private:
    TtlSingleFlight& cache_;
    std::string_view key_;
    std::shared_ptr<Flight> flight_;
  };

  template <typename Init>
  std::invoke_result_t<Init&> fly(std::string_view key, std::shared_ptr<Flight> flight,
                                  Init& init, const std::stop_token& stop) {
    using R = std::invoke_result_t<Init&>;
    Landing landing(*this, key, std::move(flight));
    // A flight that landed between this caller's look and its boarding
    // stored its answer: no fetch for it. The waiters look again.
    if (std::optional<T> v = fresh(key)) return R(std::move(*v));
    R result = init();
    if (result.ok()) {
      std::lock_guard lock(entries_mu_);
      entries_.insert_or_assign(std::string(key), CacheEntry{result.value(), now_()});
    }
    // A fetch stopped on this caller's behalf may have failed for that
    // reason alone: its waiters fetch for themselves.
    if (result.ok() || !stop.stop_requested()) landing.land(std::any(result));
    return result;
  }

  const std::chrono::nanoseconds ttl_;
  const Clock now_;
  std::mutex entries_mu_;
  std::map<std::string, CacheEntry, std::less<>> entries_ GUARDED_BY(entries_mu_);
  mutable std::mutex flights_mu_;
  std::map<std::string, std::shared_ptr<Flight>, std::less<>> flights_ GUARDED_BY(flights_mu_);
};

}  // namespace cartridge
