/*
 * Tests a cache that gives callers of one key a single fetch and keeps its value, but not its
 * error, for a set lifetime. The tests hold a fetch at a gate, poll the cache's in-flight count
 * until the callers they need have arrived, then open the gate and compare the answers and the
 * number of fetches run. Threads are joined, mostly by leaving an inner block, before the main
 * thread reads what they wrote. Expiry runs on a clock moved by hand, so it takes no real waiting.
 * The last test turns to the caches shared by the whole process, where keys must not clash with
 * other users.
 */
#include "cartridge/repository/vo_cache/ttl_single_flight.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "cartridge/repository/vo_cache/vo_caches.h"
#include "support/eventually.h"

namespace cartridge {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using R = common::Result<std::string, std::string>;
using test_support::eventually;

// A clock the test moves by hand.
struct ManualClock {
  // Counts in the steady clock's own units, so advance() can take seconds or milliseconds and add
  // them without loss.
  std::atomic<Clock::rep> ticks{Clock::now().time_since_epoch().count()};
  Clock::time_point now() const { return Clock::time_point(Clock::duration(ticks.load())); }
  void advance(Clock::duration d) { ticks += d.count(); }
  // The returned function keeps a pointer to this object, so the clock must outlive the cache
  // reading it: declare the clock first.
  TtlSingleFlight<std::string>::Clock fn() {
    return [this] { return now(); };
  }
};

// A latch the test opens; every wait on it is bounded.
class Gate {
 public:
  // The flag is set under the mutex so that a waiter between its check and its sleep can't miss
  // the wake-up. It is never reset, so a wait that begins after the opening returns at once.
  void open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // Returns false if the limit passes with the gate still closed, so a broken test fails instead
  // of hanging. The predicate also absorbs spurious wake-ups.
  bool wait(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(TtlSingleFlightTest, ConcurrentCallersOfOneKeyShareOneFetch) {
  TtlSingleFlight<std::string> cache(300s);
  std::atomic<int> fetches{0};
  Gate release;
  constexpr int kCallers = 8;
  std::vector<std::string> answers(kCallers);
  {
    // Declared after all that the threads use, and destroyed first: leaving the block joins them,
    // which makes the unlocked reads of the answers below sound.
    std::vector<std::jthread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&, i] {
        R r = cache.get_or_try_init("info:a/b:anon", [&]() -> R {
          ++fetches;
          // An EXPECT, since ASSERT returns without a value and can't be used in a lambda that
          // returns a result.
          EXPECT_TRUE(release.wait());
          return std::string("value");
        });
        // Each thread writes only its own slot, so the vector needs no lock.
        answers[i] = r.ok() ? r.value() : "error: " + r.error();
      });
    }
    // Every caller is at the gate: one fetching, the others queued.
    ASSERT_TRUE(eventually([&] { return cache.callers_in_flight("info:a/b:anon") == kCallers; }));
    release.open();
  }
  EXPECT_EQ(fetches.load(), 1);
  for (const std::string& a : answers) EXPECT_EQ(a, "value");
  EXPECT_EQ(cache.flight_count(), 0u);
  EXPECT_EQ(cache.fresh("info:a/b:anon"), "value");
}

TEST(TtlSingleFlightTest, DifferentKeysFetchInParallel) {
  TtlSingleFlight<std::string> cache(300s);
  Gate a_started, b_started;
  R a = common::err(std::string("not run")), b = common::err(std::string("not run"));
  {
    // Each fetch waits for the other to have started: with any waiting between
    // keys, both would time out.
    std::jthread ta([&] {
      a = cache.get_or_try_init("k:a", [&]() -> R {
        // Each side opens its own gate before waiting on the other's; the reverse order would
        // leave both waiting until they time out.
        a_started.open();
        if (!b_started.wait(5s)) return common::err(std::string("b never started"));
        return std::string("A");
      });
    });
    std::jthread tb([&] {
      b = cache.get_or_try_init("k:b", [&]() -> R {
        b_started.open();
        if (!a_started.wait(5s)) return common::err(std::string("a never started"));
        return std::string("B");
      });
    });
  }
  ASSERT_TRUE(a.ok()) << a.error();
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_EQ(a.value(), "A");
  EXPECT_EQ(b.value(), "B");
}

TEST(TtlSingleFlightTest, ErrorsAreNeverStored) {
  TtlSingleFlight<std::string> cache(300s);
  int fetches = 0;
  auto failing = [&]() -> R {
    ++fetches;
    return common::err(std::string("503"));
  };
  R first = cache.get_or_try_init("k", failing);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error(), "503");
  // The lifetime of 300 s is far from over, so the key is missing because the error was not
  // stored, not because it expired.
  EXPECT_FALSE(cache.fresh("k"));
  // A failure is not remembered: the next caller fetches by itself.
  EXPECT_EQ(cache.flight_count(), 0u);
  R second = cache.get_or_try_init("k", [&]() -> R {
    ++fetches;
    return std::string("ok");
  });
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second.value(), "ok");
  EXPECT_EQ(fetches, 2);
  EXPECT_EQ(cache.flight_count(), 0u);
}

// A source that fails slowly (a hub that refuses or stalls) must cost one
// failure per burst of callers, not one after the other.
TEST(TtlSingleFlightTest, CallersWaitingOnAFailingFetchShareItsErrorAndALaterCallerFetchesAnew) {
  TtlSingleFlight<std::string> cache(300s);
  Gate release;
  std::atomic<int> fetches{0};
  constexpr int kCallers = 6;
  std::vector<R> answers(kCallers, common::err(std::string("not run")));
  {
    std::vector<std::jthread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&, i] {
        answers[i] = cache.get_or_try_init("k", [&]() -> R {
          ++fetches;
          EXPECT_TRUE(release.wait());
          return common::err(std::string("Network error: connection refused"));
        });
      });
    }
    ASSERT_TRUE(eventually([&] { return cache.callers_in_flight("k") == kCallers; }));
    release.open();
  }
  EXPECT_EQ(fetches.load(), 1);
  for (const R& a : answers) {
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error(), "Network error: connection refused");
  }
  EXPECT_EQ(cache.flight_count(), 0u);
  EXPECT_FALSE(cache.fresh("k"));

  // The failure ended with its flight: the source's return is seen at once.
  R later = cache.get_or_try_init("k", [&]() -> R {
    ++fetches;
    return std::string("back");
  });
  ASSERT_TRUE(later.ok());
  EXPECT_EQ(later.value(), "back");
  EXPECT_EQ(fetches.load(), 2);
}

// A flight with nothing to share (its fetch was stopped for its own caller,
// or threw) leaves its waiters to fetch: exactly one of them does, for all.
TEST(TtlSingleFlightTest, WaitersOfAnAbandonedFetchFetchOnceForThemselves) {
  enum class Abandon { kStopped, kThrown };
  for (Abandon how : {Abandon::kStopped, Abandon::kThrown}) {
    SCOPED_TRACE(how == Abandon::kStopped ? "stopped" : "thrown");
    TtlSingleFlight<std::string> cache(300s);
    Gate release;
    std::atomic<int> fetches{0};
    std::stop_source first_stop;
    constexpr int kWaiters = 4;
    std::vector<R> answers(kWaiters, common::err(std::string("not run")));
    {
      std::jthread first([&] {
        auto fetch = [&]() -> R {
          ++fetches;
          EXPECT_TRUE(release.wait());
          if (how == Abandon::kThrown) throw std::runtime_error("fetch threw");
          return common::err(std::string("stopped by its caller"));
        };
        // An exception from the fetch comes out of the call that ran it. Uncaught in a thread it
        // would end the whole program.
        try {
          R r = cache.get_or_try_init("k", fetch, first_stop.get_token(),
                                      [] { return std::string("gave up waiting"); });
          // A failed ASSERT here leaves only this thread's lambda; the test itself goes on.
          ASSERT_FALSE(r.ok());
          // The starter gets the fetch's own error, not "gave up waiting": this call runs the
          // fetch to its end even though its token is stopped.
          EXPECT_EQ(r.error(), "stopped by its caller");
        } catch (const std::runtime_error&) {
          EXPECT_EQ(how, Abandon::kThrown);
        }
      });
      // The first caller must own the flight before the waiters start, or one of them could become
      // the fetcher.
      ASSERT_TRUE(eventually([&] { return fetches.load() == 1; }));
      std::vector<std::jthread> waiters;
      for (int i = 0; i < kWaiters; ++i) {
        waiters.emplace_back([&, i] {
          answers[i] = cache.get_or_try_init("k", [&]() -> R {
            ++fetches;
            return std::string("fetched by a waiter");
          });
        });
      }
      ASSERT_TRUE(eventually([&] { return cache.callers_in_flight("k") == kWaiters + 1; }));
      // The stop comes before the gate opens, so the token is already stopped when the fetch
      // returns its error. With the token not stopped, that error would be an ordinary one, shared
      // with the waiters.
      if (how == Abandon::kStopped) first_stop.request_stop();
      release.open();
    }
    // One abandoned fetch and one by a waiter. The second needs no gate: a waiter that wakes after
    // it has landed finds its value stored.
    EXPECT_EQ(fetches.load(), 2);
    for (const R& a : answers) {
      ASSERT_TRUE(a.ok()) << a.error();
      EXPECT_EQ(a.value(), "fetched by a waiter");
    }
    EXPECT_EQ(cache.flight_count(), 0u);
  }
}

TEST(TtlSingleFlightTest, AnswersExpireAfterTheirLifetime) {
  ManualClock clock;
  TtlSingleFlight<std::string> cache(300s, clock.fn());
  int fetches = 0;
  auto fetch = [&]() -> R {
    ++fetches;
    // The value carries the fetch count, so each answer shows which fetch it came from.
    return "v" + std::to_string(fetches);
  };
  EXPECT_EQ(cache.get_or_try_init("k", fetch).value(), "v1");
  // 299.999 s old, one millisecond short of the lifetime: still served.
  clock.advance(299s + 999ms);
  EXPECT_EQ(cache.get_or_try_init("k", fetch).value(), "v1");
  EXPECT_EQ(cache.fresh("k"), "v1");
  clock.advance(1ms);  // exactly 300 s old: expired
  EXPECT_FALSE(cache.fresh("k"));
  EXPECT_EQ(cache.get_or_try_init("k", fetch).value(), "v2");
  EXPECT_EQ(fetches, 2);
  // The new answer has its own lifetime.
  clock.advance(200s);
  EXPECT_EQ(cache.get_or_try_init("k", fetch).value(), "v2");
  // 200 s + 100 s makes v2 exactly 300 s old. The hit at 200 s did not renew it; otherwise v2
  // would be served here.
  clock.advance(100s);
  EXPECT_EQ(cache.get_or_try_init("k", fetch).value(), "v3");
}

TEST(TtlSingleFlightTest, AQueuedCallerCanStopWaiting) {
  TtlSingleFlight<std::string> cache(300s);
  Gate release;
  std::atomic<int> fetches{0};
  R holder = common::err(std::string("not run"));
  std::jthread t1([&] {
    holder = cache.get_or_try_init("k", [&]() -> R {
      ++fetches;
      EXPECT_TRUE(release.wait());
      return std::string("slow value");
    });
  });
  // The second caller may come only once the first is fetching; otherwise it could start the
  // flight and answer "never".
  ASSERT_TRUE(eventually([&] { return fetches.load() == 1; }));

  std::stop_source stop;
  R waiter = common::err(std::string("not run"));
  std::jthread t2([&] {
    waiter = cache.get_or_try_init(
        "k", [&]() -> R { return std::string("never"); }, stop.get_token(),
        [] { return std::string("stopped"); });
  });
  ASSERT_TRUE(eventually([&] { return cache.callers_in_flight("k") == 2; }));
  stop.request_stop();
  // Joined while the gate is still closed, so the waiter can't have been released by the fetch's
  // end.
  t2.join();
  ASSERT_FALSE(waiter.ok());
  EXPECT_EQ(waiter.error(), "stopped");

  release.open();
  t1.join();
  ASSERT_TRUE(holder.ok());
  EXPECT_EQ(holder.value(), "slow value");
  EXPECT_EQ(fetches.load(), 1);
  EXPECT_EQ(cache.flight_count(), 0u);
}

// A caller that may be stopped and started a key's fetch leaves it at once
// when stopped; the fetch goes on for the caller waiting on it, and its value
// is stored for the callers after them, who read nothing.
TEST(TtlSingleFlightTest, AValueFetchedForAStoppedCallerIsSharedAndStored) {
  TtlSingleFlight<std::string> cache(300s);
  // The fetch can outlast the call that started it, so it shares ownership of its gate and counter
  // instead of referring to this frame.
  auto release = std::make_shared<Gate>();
  auto fetches = std::make_shared<std::atomic<int>>(0);
  std::stop_source stop;
  R stopped = common::err(std::string("not run"));
  R waiter = common::err(std::string("not run"));
  {
    std::jthread starting([&] {
      stopped = cache.get_or_try_init_detached(
          "k",
          [release, fetches](std::stop_token) -> R {
            ++*fetches;
            EXPECT_TRUE(release->wait());
            return std::string("fetched value");
          },
          stop.get_token(), [] { return std::string("stopped"); });
    });
    ASSERT_TRUE(eventually([&] { return fetches->load() == 1; }));
    std::jthread waiting(
        [&] { waiter = cache.get_or_try_init("k", [&]() -> R { return std::string("never"); }); });
    ASSERT_TRUE(eventually([&] { return cache.callers_in_flight("k") == 2; }));
    stop.request_stop();
    // The starter returns with the gate still closed: its stop ends its own wait, while the fetch,
    // which ignores its token, stays held for the other caller.
    starting.join();
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error(), "stopped");
    release->open();
  }
  ASSERT_TRUE(waiter.ok()) << waiter.error();
  EXPECT_EQ(waiter.value(), "fetched value");
  // Answered from the store, so its own fetch never runs; "read again" would show that the value
  // had been lost.
  auto later = cache.get_or_try_init("k", [&]() -> R { return std::string("read again"); });
  ASSERT_TRUE(later.ok());
  EXPECT_EQ(later.value(), "fetched value");
  EXPECT_EQ(fetches->load(), 1);
  EXPECT_EQ(cache.flight_count(), 0u);
}

TEST(TtlSingleFlightTest, ProcessWideCachesAreSharedAndEmptyAtFirst) {
  EXPECT_EQ(&CONFIG_TYPE_CACHE(), &CONFIG_TYPE_CACHE());
  // Cast to void* so that the addresses compare whatever the two cache types are.
  EXPECT_NE(static_cast<void*>(&CONFIG_TYPE_CACHE()), static_cast<void*>(&TEXT_FILE_CACHE()));
  EXPECT_FALSE(REMOTE_FILE_SIZE_CACHE().fresh("size:never:stored:x:anon"));
  // "None" is an answer like any other.
  auto absent = [] { return common::Result<std::optional<std::string>, int>(std::nullopt); };
  auto r = TEXT_FILE_CACHE().get_or_try_init("text:test/none:README.md:anon", absent);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r.value());
  // Two levels of optional: the outer one says whether an answer is stored, the inner one is the
  // answer. A stored "none" is therefore a full outer optional holding an empty one, distinct from
  // a key never fetched.
  auto again = TEXT_FILE_CACHE().fresh("text:test/none:README.md:anon");
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->has_value());
}

}  // namespace
}  // namespace cartridge
