#include "cartridge/repository/vo_cache/single_flight.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "support/latch.h"

namespace cartridge {
namespace {

using R = common::Result<std::string, std::string>;
using test_support::eventually;
using test_support::Latch;

std::string text_of(const R& r) { return r.ok() ? "value " + r.value() : "error " + r.error(); }

// A read held until the test opens it, or until its stop token is stopped,
// shared with the read's thread (a detached fetch owns what it uses).
class HeldRead {
 public:
  // The fetch: counts itself, then waits.
  auto fetch() {
    return [self = self_](std::stop_token stop) -> R {
      std::unique_lock lock(self->mu);
      ++self->fetches;
      self->changed.notify_all();
      if (!self->cv.wait_for(lock, stop, std::chrono::seconds(60), [&] { return self->open; })) {
        self->stopped = true;
        self->changed.notify_all();
        return common::err(std::string("the read was stopped"));
      }
      return std::string("the read's bytes");
    };
  }
  void open() {
    std::lock_guard lock(self_->mu);
    self_->open = true;
    self_->cv.notify_all();
  }
  int fetches() const {
    std::lock_guard lock(self_->mu);
    return self_->fetches;
  }
  bool stopped() const {
    std::lock_guard lock(self_->mu);
    return self_->stopped;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable_any cv;
    std::condition_variable_any changed;
    bool open = false;
    bool stopped = false;
    int fetches = 0;
  };
  std::shared_ptr<State> self_ = std::make_shared<State>();
};

// The answer of a caller that stopped waiting.
std::string left() { return "left"; }

// Callers that come while a key's fetch is under way take its outcome, value
// or error with its text; once it has landed nothing of it is left, and the
// next caller fetches for itself.
TEST(SingleFlightTest, ABurstSharesOneFetchAndALaterCallerFetchesAnew) {
  struct Case {
    const char* label;
    R outcome;
  } cases[] = {
      {"value", std::string("header bytes")},
      {"error", common::err(std::string("Network error: HTTP 503 Service Unavailable when "
                                        "range-fetching w.gguf for o/m (offset=0, length=8)"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SingleFlight<std::string> flights;
    Latch release;
    std::atomic<int> fetches{0};
    constexpr int kCallers = 8;
    std::vector<R> answers(kCallers, common::err(std::string("not run")));
    {
      std::vector<std::jthread> callers;
      for (int i = 0; i < kCallers; ++i) {
        callers.emplace_back([&, i] {
          answers[i] = flights.get_or_try_init("range:anon:0+8:http://hub/o/m/w.gguf", [&]() -> R {
            ++fetches;
            EXPECT_TRUE(release.wait());
            return c.outcome;
          });
        });
      }
      // Every caller is at the gate: one fetching, the others waiting for it.
      ASSERT_TRUE(eventually([&] {
        return flights.callers_in_flight("range:anon:0+8:http://hub/o/m/w.gguf") == kCallers;
      }));
      release.open();
    }
    EXPECT_EQ(fetches.load(), 1);
    for (const R& a : answers) EXPECT_EQ(text_of(a), text_of(c.outcome));
    EXPECT_EQ(flights.flight_count(), 0u);

    // Nothing of the landed flight answers the next caller.
    R later = flights.get_or_try_init("range:anon:0+8:http://hub/o/m/w.gguf", [&]() -> R {
      ++fetches;
      return std::string("read again");
    });
    EXPECT_EQ(text_of(later), "value read again");
    EXPECT_EQ(fetches.load(), 2);
  }
}

// Keys that differ (here only in their token part) never share a fetch, and
// never wait on each other: both fetches are under way at once.
TEST(SingleFlightTest, CallersOfDifferentKeysNeverShare) {
  SingleFlight<std::string> flights;
  const std::string keys[] = {"range:anon:0+8:http://hub/o/m/w.gguf",
                              "range:t0123456789abcdef:0+8:http://hub/o/m/w.gguf"};
  Latch release;
  std::atomic<int> fetches{0};
  constexpr int kCallersPerKey = 3;
  std::vector<R> answers(2 * kCallersPerKey, common::err(std::string("not run")));
  {
    std::vector<std::jthread> callers;
    for (int i = 0; i < 2 * kCallersPerKey; ++i) {
      callers.emplace_back([&, i] {
        const int k = i % 2;
        answers[i] = flights.get_or_try_init(keys[k], [&]() -> R {
          ++fetches;
          EXPECT_TRUE(release.wait());
          return "for key " + std::to_string(k);
        });
      });
    }
    ASSERT_TRUE(eventually([&] {
      return flights.callers_in_flight(keys[0]) == kCallersPerKey &&
             flights.callers_in_flight(keys[1]) == kCallersPerKey;
    }));
    EXPECT_EQ(flights.flight_count(), 2u);
    release.open();
  }
  EXPECT_EQ(fetches.load(), 2);
  for (int i = 0; i < 2 * kCallersPerKey; ++i) {
    EXPECT_EQ(text_of(answers[i]), "value for key " + std::to_string(i % 2)) << "caller " << i;
  }
  EXPECT_EQ(flights.flight_count(), 0u);
}

// A flight with nothing to share (its fetch was stopped for its own caller,
// or threw) leaves its waiters to fetch: one of them starts a flight, which
// the others board while it is in the air. A waiter whose own token is
// stopped leaves at once with its stop answer.
TEST(SingleFlightTest, AnAbandonedFetchLeavesItsWaitersOneFetchAndAStoppedWaiterLeaves) {
  enum class Abandon { kStopped, kThrown };
  for (Abandon how : {Abandon::kStopped, Abandon::kThrown}) {
    SCOPED_TRACE(how == Abandon::kStopped ? "stopped" : "thrown");
    SingleFlight<std::string> flights;
    Latch release, release_second;
    std::atomic<int> fetches{0};
    std::stop_source first_stop, waiter_stop;
    constexpr int kWaiters = 4;
    std::vector<R> answers(kWaiters, common::err(std::string("not run")));
    R stopped_waiter = common::err(std::string("not run"));
    {
      std::jthread first([&] {
        auto fetch = [&]() -> R {
          ++fetches;
          EXPECT_TRUE(release.wait());
          if (how == Abandon::kThrown) throw std::runtime_error("fetch threw");
          return common::err(std::string("stopped by its caller"));
        };
        try {
          R r = flights.get_or_try_init("k", fetch, first_stop.get_token(),
                                        [] { return std::string("gave up waiting"); });
          EXPECT_EQ(text_of(r), "error stopped by its caller");
        } catch (const std::runtime_error&) {
          EXPECT_EQ(how, Abandon::kThrown);
        }
      });
      ASSERT_TRUE(eventually([&] { return fetches.load() == 1; }));
      std::vector<std::jthread> waiters;
      for (int i = 0; i < kWaiters; ++i) {
        waiters.emplace_back([&, i] {
          answers[i] = flights.get_or_try_init("k", [&]() -> R {
            ++fetches;
            EXPECT_TRUE(release_second.wait());
            return std::string("fetched by a waiter");
          });
        });
      }
      std::jthread leaving([&] {
        stopped_waiter = flights.get_or_try_init(
            "k", [&]() -> R { return std::string("never"); }, waiter_stop.get_token(),
            [] { return std::string("stopped waiting"); });
      });
      ASSERT_TRUE(eventually([&] { return flights.callers_in_flight("k") == kWaiters + 2; }));
      waiter_stop.request_stop();
      leaving.join();
      EXPECT_EQ(text_of(stopped_waiter), "error stopped waiting");
      if (how == Abandon::kStopped) first_stop.request_stop();
      release.open();
      // Nothing was kept, so only a flight in the air spares the others a
      // fetch: the second one stays up until every waiter is on it.
      ASSERT_TRUE(eventually([&] { return flights.callers_in_flight("k") == kWaiters; }));
      release_second.open();
    }
    EXPECT_EQ(fetches.load(), 2);
    for (const R& a : answers) EXPECT_EQ(text_of(a), "value fetched by a waiter");
    EXPECT_EQ(flights.flight_count(), 0u);
  }
}

// A caller that may be stopped leaves a read at once when it is, whether it
// started the read or joined it; the read goes on for the callers still
// waiting, who take its outcome: one read for all of them, and none of them
// is held by the one that left.
TEST(SingleFlightTest, AStoppedCallerLeavesTheReadAndTheOthersTakeItsOutcome) {
  enum class Who { kStarter, kJoiner };
  for (Who who : {Who::kStarter, Who::kJoiner}) {
    SCOPED_TRACE(who == Who::kStarter ? "the caller that started the read"
                                      : "a caller that joined");
    SingleFlight<std::string> flights;
    HeldRead read;
    std::stop_source starter_stop, joiner_stop;
    constexpr int kWaiters = 3;
    std::vector<R> answers(kWaiters, common::err(std::string("not run")));
    R starter = common::err(std::string("not run"));
    R joiner = common::err(std::string("not run"));
    {
      std::jthread starting([&] {
        starter =
            flights.get_or_try_init_detached("k", read.fetch(), starter_stop.get_token(), left);
      });
      ASSERT_TRUE(eventually([&] { return read.fetches() == 1; }));
      std::vector<std::jthread> waiters;
      for (int i = 0; i < kWaiters; ++i) {
        waiters.emplace_back([&, i] {
          answers[i] = flights.get_or_try_init("k", [&]() -> R { return std::string("own read"); });
        });
      }
      std::jthread joining([&] {
        joiner = flights.get_or_try_init_detached("k", read.fetch(), joiner_stop.get_token(), left);
      });
      ASSERT_TRUE(eventually([&] { return flights.callers_in_flight("k") == kWaiters + 2; }));

      // The stopped caller is answered while the read is still held.
      (who == Who::kStarter ? starter_stop : joiner_stop).request_stop();
      (who == Who::kStarter ? starting : joining).join();
      EXPECT_EQ(text_of(who == Who::kStarter ? starter : joiner), "error left");
      EXPECT_EQ(flights.callers_in_flight("k"), static_cast<size_t>(kWaiters + 1));
      EXPECT_FALSE(read.stopped()) << "the read stopped for the others too";
      read.open();
    }
    EXPECT_EQ(read.fetches(), 1);
    for (const R& a : answers) EXPECT_EQ(text_of(a), "value the read's bytes");
    EXPECT_EQ(text_of(who == Who::kStarter ? joiner : starter), "value the read's bytes");
    EXPECT_EQ(flights.flight_count(), 0u);
  }
}

// A read that every caller has left is stopped and taken off the table at
// once: the next caller reads anew instead of waiting for it.
TEST(SingleFlightTest, AReadThatEveryCallerLeftIsStoppedAndTheNextCallerReadsAnew) {
  SingleFlight<std::string> flights;
  HeldRead read;
  std::stop_source first_stop, second_stop;
  R first = common::err(std::string("not run"));
  R second = common::err(std::string("not run"));
  {
    std::jthread starting([&] {
      first = flights.get_or_try_init_detached("k", read.fetch(), first_stop.get_token(), left);
    });
    ASSERT_TRUE(eventually([&] { return read.fetches() == 1; }));
    std::jthread joining([&] {
      second = flights.get_or_try_init_detached("k", read.fetch(), second_stop.get_token(), left);
    });
    ASSERT_TRUE(eventually([&] { return flights.callers_in_flight("k") == 2; }));
    first_stop.request_stop();
    starting.join();
    EXPECT_FALSE(read.stopped()) << "stopped while a caller still waited on it";
    second_stop.request_stop();
  }
  EXPECT_EQ(text_of(first), "error left");
  EXPECT_EQ(text_of(second), "error left");
  EXPECT_EQ(flights.flight_count(), 0u);
  EXPECT_TRUE(eventually([&] { return read.stopped(); }));

  R later = flights.get_or_try_init("k", [&]() -> R { return std::string("read again"); });
  EXPECT_EQ(text_of(later), "value read again");
  EXPECT_EQ(read.fetches(), 1);
}

// A read makes no attempt once its callers are stopped: the read's own token
// is stopped within the request_stop() that makes its last caller leave, not
// whenever that caller's thread wakes up; and a caller stopped before it
// comes starts no read at all.
TEST(SingleFlightTest, AReadIsStoppedWithinItsLastCallersStopAndAStoppedCallerStartsNone) {
  std::mutex mu;
  std::optional<std::stop_token> read_token;
  std::atomic<int> fetches{0};
  Latch began;
  std::stop_source stop;
  R answer = common::err(std::string("not run"));
  R late = common::err(std::string("not run"));
  {
    SingleFlight<std::string> flights;
    // Until its token is stopped: a minute at most.
    const auto fetch = [&](std::stop_token token) -> R {
      ++fetches;
      {
        std::lock_guard lock(mu);
        read_token = token;
      }
      began.open();
      std::mutex wait_mu;
      std::condition_variable_any never;
      std::unique_lock lock(wait_mu);
      never.wait_for(lock, token, std::chrono::seconds(60), [] { return false; });
      return common::err(std::string("the read was stopped"));
    };
    {
      std::jthread caller(
          [&] { answer = flights.get_or_try_init_detached("k", fetch, stop.get_token(), left); });
      ASSERT_TRUE(began.wait());
      stop.request_stop();
      std::lock_guard lock(mu);
      EXPECT_TRUE(read_token->stop_requested())
          << "the read could go on after its last caller's stop returned";
    }
    late = flights.get_or_try_init_detached("k", fetch, stop.get_token(), left);
  }
  EXPECT_EQ(text_of(answer), "error left");
  EXPECT_EQ(text_of(late), "error left");
  EXPECT_EQ(fetches.load(), 1) << "a caller stopped before it came started a read";
}

// A caller whose token can never be stopped reads on its own thread, as
// get_or_try_init() does; a caller that may be stopped but left nobody
// waiting takes the read's outcome like any other.
TEST(SingleFlightTest, ADetachableCallerThatIsNeverStoppedTakesTheReadsOutcome) {
  SingleFlight<std::string> flights;
  std::stop_source never;
  const std::thread::id here = std::this_thread::get_id();
  std::thread::id read_on;
  R inline_read = flights.get_or_try_init_detached(
      "k",
      [&](std::stop_token) -> R {
        read_on = std::this_thread::get_id();
        return std::string("inline");
      },
      std::stop_token(), left);
  EXPECT_EQ(text_of(inline_read), "value inline");
  EXPECT_EQ(read_on, here);

  HeldRead read;
  read.open();
  R detached = flights.get_or_try_init_detached("k", read.fetch(), never.get_token(), left);
  EXPECT_EQ(text_of(detached), "value the read's bytes");
  EXPECT_EQ(flights.flight_count(), 0u);
}

}  // namespace
}  // namespace cartridge
