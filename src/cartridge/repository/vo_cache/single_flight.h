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
// get_or_try_init_detached() is for callers that must be able to leave a
// read at once, whether they started it or joined it (a download the user
// stops): such a caller's fetch runs on a thread of its own, and the caller
// waits for it like any other. A caller that is stopped leaves alone; the
// read goes on for the callers still waiting, who take its outcome. Only
// when the last of them has left is the read itself stopped, and then before
// the request_stop() that made it leave returns: the fetch starts nothing
// after that. A caller stopped before it came starts no read and joins none.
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
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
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
  // Waits for the fetches running on threads of their own. No caller may be
  // in the table any more, so each of those has been stopped.
  ~SingleFlight() EXCLUDES(detached_mu_) {
    std::unique_lock lock(detached_mu_);
    detached_done_.wait(lock, [&] { return detached_ == 0; });
  }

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

  // The value `fetch(stop_token)` fetches, or its error; or the outcome of
  // the flight of the key under way when this call came. A stop request on
  // `stop` ends this caller's wait at once with `on_stop()` (an E), also when
  // this caller started the flight: its fetch then runs on a thread of its
  // own, so `fetch` is copied there and must own everything it uses. The
  // flight goes on for the callers still waiting on it, who take its outcome;
  // once none is left, the token `fetch` was given is stopped, within the
  // request_stop() call that stopped the last of them, and the outcome of the
  // stopped fetch, unless a value, is shared with no one. A caller whose
  // `stop` was stopped before this call answers `on_stop()` without boarding.
  // When `stop` can never be stopped, the caller fetches on its own thread as
  // get_or_try_init() does. If no thread can be started, the caller fetches
  // on its own thread too, with `stop` as the fetch's token: its waiters then
  // fetch for themselves when it is stopped, as get_or_try_init()'s do.
  template <typename Fetch, typename OnStop>
  std::invoke_result_t<Fetch&, std::stop_token> get_or_try_init_detached(std::string_view key,
                                                                         Fetch fetch,
                                                                         std::stop_token stop,
                                                                         OnStop&& on_stop) {
    return run_detached(
        key, fetch, stop, on_stop, [](std::string_view) { return std::optional<T>(); },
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
      if (!flight->wait(stop)) {
        abandon(key, flight);
        return common::err(on_stop());
      }
      flight->leave();
      if (std::optional<R> shared = flight->template outcome<R>()) return std::move(*shared);
      // Abandoned: look again, and fetch if nobody else has.
    }
  }

  // run() for get_or_try_init_detached(). `kept` and `keep` are copied to
  // the thread of a detached fetch, which may call them after this call has
  // returned: they must stay usable as long as this table lives.
  template <typename Fetch, typename OnStop, typename Kept, typename Keep>
  std::invoke_result_t<Fetch&, std::stop_token> run_detached(std::string_view key, Fetch& fetch,
                                                             const std::stop_token& stop,
                                                             OnStop& on_stop, Kept kept,
                                                             Keep keep) {
    using R = std::invoke_result_t<Fetch&, std::stop_token>;
    if (!stop.stop_possible()) {
      auto init = [&] { return fetch(std::stop_token()); };
      return run(key, init, stop, on_stop, kept, keep);
    }
    for (;;) {
      // A stopped caller starts no fetch: one launched for it would make its
      // first attempt before the caller got round to leaving.
      if (stop.stop_requested()) return common::err(on_stop());
      if (std::optional<T> v = kept(key)) return R(std::move(*v));
      auto [flight, leads] = board(key);
      // Seated before the flight's fetch starts: from here on a stop request
      // makes this caller leave the flight on the thread that requests it,
      // inside request_stop(), and the last caller to leave stops the fetch
      // there and then. Left only once its own thread woke up, it would give
      // the fetch time for another attempt after the stop.
      std::atomic<bool> left{false};
      const auto leave = [&] {
        if (!left.exchange(true)) abandon(key, flight);
      };
      std::optional<std::stop_callback<decltype(leave)>> seat;
      seat.emplace(stop, leave);
      if (leads && !launch(key, flight, fetch, kept, keep)) {
        seat.reset();
        if (left.load()) {
          // Nobody fetches for this flight: its waiters look again.
          Landing nothing(*this, key, flight);
          return common::err(on_stop());
        }
        // No thread of its own: this caller fetches, and its stop ends the fetch.
        auto init = [&] { return fetch(stop); };
        return fly(key, std::move(flight), init, stop, kept, keep);
      }
      flight->wait(stop);
      seat.reset();
      // Landed and stopped at once: a stopped caller ends with its stop.
      if (left.load()) return common::err(on_stop());
      flight->leave();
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

  // Callers of the key's flight in the air: the one fetching (unless its
  // fetch runs on a thread of its own) and its waiters.
  size_t callers_in_flight(std::string_view key) const EXCLUDES(flights_mu_) {
    std::lock_guard lock(flights_mu_);
    auto it = flights_.find(key);
    if (it == flights_.end()) return 0;
    return it->second->callers();
  }

 private:
  template <typename R>
  struct ErrorOf;
  template <typename V, typename E>
  struct ErrorOf<common::Result<V, E>> {
    using type = E;
  };

  // One fetch of a key and the callers waiting for it. Lands once, with the
  // fetch's outcome (a common::Result) or with nothing to share. Counts its
  // callers: the one that started it, and each that boarded, until it leaves.
  class Flight {
   public:
    // Waits until the flight lands: false when `stop` came first.
    bool wait(std::stop_token stop) EXCLUDES(mu_) {
      std::unique_lock lock(mu_);
      return landed_cv_.wait(lock, stop, [&] { return landed_; });
    }
    void board() EXCLUDES(mu_) {
      std::lock_guard lock(mu_);
      ++callers_;
    }
    // A caller leaves; true when it was the last and the flight had not
    // landed: nobody waits for its outcome any more.
    bool leave() EXCLUDES(mu_) {
      std::lock_guard lock(mu_);
      return --callers_ == 0 && !landed_;
    }
    size_t callers() const EXCLUDES(mu_) {
      std::lock_guard lock(mu_);
      return callers_;
    }
    // The token of a fetch that runs on a thread of its own, stopped once no
    // caller waits for it.
    std::stop_token fetch_token() const { return fetch_stop_.get_token(); }
    void stop_fetch() { fetch_stop_.request_stop(); }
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
    mutable std::mutex mu_;
    std::condition_variable_any landed_cv_;
    bool landed_ GUARDED_BY(mu_) = false;
    std::any outcome_ GUARDED_BY(mu_);
    size_t callers_ GUARDED_BY(mu_) = 1;
    std::stop_source fetch_stop_;
  };

  // The key's flight in the air, and whether this caller just started it.
  std::pair<std::shared_ptr<Flight>, bool> board(std::string_view key) EXCLUDES(flights_mu_) {
    std::lock_guard lock(flights_mu_);
    auto it = flights_.find(key);
    if (it != flights_.end()) {
      it->second->board();
      return {it->second, false};
    }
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

  // A waiter that was stopped leaves the flight. The last to leave a flight
  // still in the air takes it off the table, so that later callers start
  // their own, and stops its fetch.
  void abandon(std::string_view key, const std::shared_ptr<Flight>& flight) EXCLUDES(flights_mu_) {
    bool last = false;
    {
      std::lock_guard lock(flights_mu_);
      last = flight->leave();
      if (last) {
        auto it = flights_.find(key);
        if (it != flights_.end() && it->second == flight) flights_.erase(it);
      }
    }
    if (last) flight->stop_fetch();
  }

  // Starts the fetch of `flight`, which this caller just started, on a
  // thread of its own; false when no thread could be started.
  template <typename Fetch, typename Kept, typename Keep>
  bool launch(std::string_view key, const std::shared_ptr<Flight>& flight, const Fetch& fetch,
              const Kept& kept, const Keep& keep) EXCLUDES(detached_mu_) {
    using R = std::invoke_result_t<Fetch&, std::stop_token>;
    {
      std::lock_guard lock(detached_mu_);
      ++detached_;
    }
    try {
      std::thread([this, key = std::string(key), flight = std::shared_ptr<Flight>(flight),
                   fetch = Fetch(fetch), kept = Kept(kept), keep = Keep(keep)]() mutable {
        try {
          Landing landing(*this, key, flight);
          // A flight that landed just before this one boarded may have stored
          // the answer: this one then lands with nothing, and its callers find
          // the stored answer when they look again.
          if (!kept(key)) {
            const std::stop_token token = flight->fetch_token();
            R result = fetch(token);
            if (result.ok()) keep(key, result.value());
            if (result.ok() || !token.stop_requested()) landing.land(std::any(std::move(result)));
          }
        } catch (...) {
          // Landed with nothing to share: the callers look again.
        }
        flight.reset();
        detached_finished();
      }).detach();
      return true;
    } catch (const std::system_error&) {
      detached_finished();
      return false;
    }
  }

  void detached_finished() EXCLUDES(detached_mu_) {
    // Notified under the lock: the destructor may destroy the table as soon
    // as it sees the count reach zero.
    std::lock_guard lock(detached_mu_);
    --detached_;
    detached_done_.notify_all();
  }

  mutable std::mutex flights_mu_;
  std::map<std::string, std::shared_ptr<Flight>, std::less<>> flights_ GUARDED_BY(flights_mu_);

  std::mutex detached_mu_;
  std::condition_variable detached_done_;
  // Fetches running on threads of their own.
  size_t detached_ GUARDED_BY(detached_mu_) = 0;
};

}  // namespace cartridge
