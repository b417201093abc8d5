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
// and one of them fetches. The flights are a SingleFlight's, with this
// cache's entries as its store; get_or_try_init_detached() lets a caller
// leave a flight the moment it is stopped, as SingleFlight's does.
//
// Thread-safe. The entry and flight tables are locked only for a lookup or an
// update, never across a fetch and never both at once. Values are copied out.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "cartridge/repository/vo_cache/single_flight.h"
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
                           SingleFlight<T>::template never_stopped<std::invoke_result_t<Init&>>());
  }

  // As above; a stop request while waiting for another caller's flight
  // abandons the wait and answers `on_stop()` (an E). A fetch under way is
  // stopped by `init` itself; its outcome, once this token is stopped, is
  // this caller's alone and is not shared with the flight's waiters.
  template <typename Init, typename OnStop>
  std::invoke_result_t<Init&> get_or_try_init(std::string_view key, Init&& init,
                                              std::stop_token stop, OnStop&& on_stop) {
    return flights_.run(
        key, init, stop, on_stop, [this](std::string_view k) { return fresh(k); },
        [this](std::string_view k, const T& value) { keep(k, value); });
  }

  // As SingleFlight::get_or_try_init_detached, after a look for a fresh
  // value: a caller whose `stop` can be stopped leaves the key's flight at
  // once when it is, whether it started it or not, and the flight goes on
  // for the callers still waiting; its value is stored as any other. `fetch`
  // takes the flight's stop token and must own everything it uses.
  template <typename Fetch, typename OnStop>
  std::invoke_result_t<Fetch&, std::stop_token> get_or_try_init_detached(std::string_view key,
                                                                         Fetch fetch,
                                                                         std::stop_token stop,
                                                                         OnStop&& on_stop) {
    return flights_.run_detached(
        key, fetch, stop, on_stop, [this](std::string_view k) { return fresh(k); },
        [this](std::string_view k, const T& value) { keep(k, value); });
  }

  // Keys with a flight in the air.
  size_t flight_count() const { return flights_.flight_count(); }

  // Callers of the key's flight in the air: the one fetching and its waiters.
  size_t callers_in_flight(std::string_view key) const { return flights_.callers_in_flight(key); }

 private:
  struct CacheEntry {
    T value;
    TimePoint inserted_at;
  };

  void keep(std::string_view key, const T& value) EXCLUDES(entries_mu_) {
    std::lock_guard lock(entries_mu_);
    entries_.insert_or_assign(std::string(key), CacheEntry{value, now_()});
  }

  const std::chrono::nanoseconds ttl_;
  const Clock now_;
  std::mutex entries_mu_;
  std::map<std::string, CacheEntry, std::less<>> entries_ GUARDED_BY(entries_mu_);
  SingleFlight<T> flights_;
};

}  // namespace cartridge
