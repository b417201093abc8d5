// SingleFlight: one fetch in flight per key, and nothing kept once it lands.
//
// get_or_try_init() runs a fetch, or takes the outcome of the fetch of the
// key under way: the first caller of a key that finds no flight in the air
// starts one and runs its fetch; callers of the key that arrive while it is
// in the air wait for it, on their own threads and without a request of
// their own, and take its outcome, value or error, as a copy. So a burst of
// callers costs one fetch, and against a failing source one failure. Once a
// flight has landed nothing of it remains: the next caller of the key
// fetches anew. Keys never wait on each other.
//
// A flight whose fetch is abandoned (its caller's stop token was stopped, or
// the fetch threw) lands with no outcome to share: its waiters then look
// again and one of them fetches.
//
// run() is the same loop with a store of answers beside it, which
// TtlSingleFlight keeps; a store is asked before a caller boards a flight,
// and again by the caller who starts one, so that a flight never fetches
// what a flight just before it stored.
//
// Thread-safe. The flight table is locked only for a lookup or an update,
// never across a fetch. Outcomes are copied out, so a value that is costly to
// copy is best shared behind a pointer to const.
#pragma once

#include <any>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/fatal.h"
#include "common/result.h"
#include "common/thread_annotations.h"

namespace cartridge {

template <typename T>
class SingleFlight {
 public:
  SingleFlight() = default;
  SingleFlight(const SingleFlight&) = delete;
  SingleFlight& operator=(const SingleFlight&) = delete;

  // The value `init` (a callable returning common::Result<T, E>) fetches, or
  // its error; or the outcome of the flight of the key under way when this
  // call came.
  template <typename Init>
  std::invoke_result_t<Init&> get_or_try_init(std::string_view key, Init&& init) {
    return get_or_try_init(key, std::forward<Init>(init), std::stop_token(),
                           never_stopped<std::invoke_result_t<Init&>>());
  }

  // As above; a stop request while waiting for another caller's flight
  // abandons the wait and answers `on_stop()` (an E). A fetch under way is
  // stopped by `init` itself; its outcome, once this token is stopped, is
  // this caller's alone and is not shared with the flight's waiters.
  template <typename Init, typename OnStop>
  std::invoke_result_t<Init&> get_or_try_init(std::string_view key, Init&& init,
                                              std::stop_token stop, OnStop&& on_stop) {
    return run(
        key, init, stop, on_stop, [](std::string_view) { return std::optional<T>(); },
        [](std::string_view, const T&) {});
  }

  // The flight loop over a store of answers: `kept(key)` answers a stored
  // value (an std::optional<T>) that ends the call without a flight;
  // `keep(key, value)` stores a fetched value before the flight's waiters are
  // let go. Both are called without any lock of this table held.
  template <typename Init, typename OnStop, typename Kept, typename Keep>
  std::invoke_result_t<Init&> run(std::string_view key, Init& init, const std::stop_token& stop,
                                  OnStop& on_stop, Kept&& kept, Keep&& keep) {
    using R = std::invoke_result_t<Init&>;
    for (;;) {
      if (std::optional<T> v = kept(key)) return R(std::move(*v));
      auto [flight, leads] = board(key);
      if (leads) return fly(key, std::move(flight), init, stop, kept, keep);
      if (!flight->wait(stop)) return common::err(on_stop());
      if (std::optional<R> shared = flight->template outcome<R>()) return std::move(*shared);
      // Abandoned: look again, and fetch if nobody else has.
    }
  }

  // The `on_stop` of a wait without a stop token, which can never be called.
  template <typename R>
  static auto never_stopped() {
    return []() -> typename ErrorOf<R>::type {
      common::fatal("SingleFlight: a wait without a stop token stopped");
    };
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

  // One fetch of a key and the callers waiting for it. Lands once, with the
  // fetch's outcome (a common::Result) or with nothing to share.
  class Flight {
   public:
    // Waits until the flight lands: false when `stop` came first.
    bool wait(std::stop_token stop) EXCLUDES(mu_) {
      std::unique_lock lock(mu_);
      return landed_cv_.wait(lock, stop, [&] { return landed_; });
    }
    void land(std::any outcome) EXCLUDES(mu_) {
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
    std::optional<R> outcome() EXCLUDES(mu_) {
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
    Landing(SingleFlight& table, std::string_view key, std::shared_ptr<Flight> flight)
        : table_(table), key_(key), flight_(std::move(flight)) {}
    Landing(const Landing&) = delete;
    Landing& operator=(const Landing&) = delete;
    ~Landing() { land(std::any()); }
    void land(std::any outcome) {
      if (!flight_) return;
      {
        std::lock_guard lock(table_.flights_mu_);
        auto it = table_.flights_.find(key_);
        if (it != table_.flights_.end() && it->second == flight_) table_.flights_.erase(it);
      }
      flight_->land(std::move(outcome));
      flight_.reset();
    }

   private:
    SingleFlight& table_;
    std::string_view key_;
    std::shared_ptr<Flight> flight_;
  };

  template <typename Init, typename Kept, typename Keep>
  std::invoke_result_t<Init&> fly(std::string_view key, std::shared_ptr<Flight> flight, Init& init,
                                  const std::stop_token& stop, Kept& kept, Keep& keep) {
    using R = std::invoke_result_t<Init&>;
    Landing landing(*this, key, std::move(flight));
    // A flight that landed between this caller's look and its boarding
    // stored its answer: no fetch for it. The waiters look again.
    if (std::optional<T> v = kept(key)) return R(std::move(*v));
    R result = init();
    if (result.ok()) keep(key, result.value());
    // A fetch stopped on this caller's behalf may have failed for that
    // reason alone: its waiters fetch for themselves.
    if (result.ok() || !stop.stop_requested()) landing.land(std::any(result));
    return result;
  }

  mutable std::mutex flights_mu_;
  std::map<std::string, std::shared_ptr<Flight>, std::less<>> flights_ GUARDED_BY(flights_mu_);
};

}  // namespace cartridge
