// Random operation sequences on gates, windows and pool states, checked after
// every step against a plain reference model of the same rules, with no Tarn
// object left alive between steps.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "formal/generated/credit.h"
#include "formal/generated/decisions_fixture.h"
#include "formal/generated/pools.h"

namespace formal::generated {
namespace {

using runtime::BigInt;
using runtime::live_object_count;
using runtime::Nat;
using u128 = unsigned __int128;

// ---- Reference models: plain C++ over 128-bit counters ----

Nat to_nat(u128 v) {
  // The 64-bit constructor would cut off anything larger, so bigger values travel as decimal text:
  // 2^64 becomes "18446744073709551616".
  if (v <= UINT64_MAX) return Nat(static_cast<std::uint64_t>(v));
  std::string digits;
  // Division yields the lowest digit first, hence the insertion at the front. The text cannot be
  // empty, because v is above UINT64_MAX here.
  for (; v != 0; v /= 10) digits.insert(digits.begin(), static_cast<char>('0' + v % 10));
  return Nat::from_biguint(*BigInt::parse(digits));
}

// A set reason means closed. Closing keeps the credit as it stood, and later grants no longer add
// to it.
struct RefGate {
  u128 credit = 0;
  std::optional<std::string> reason;

  credit::Gate native() const { return {to_nat(credit), reason}; }
};

// An arrival takes one from open, a consumed item adds one to owed, and owed moves back into open
// once it reaches threshold.
struct RefWindow {
  u128 open = 0;
  u128 owed = 0;
  u128 threshold = 1;

  // The threshold is half the size rounded down, but at least 1: a size of 7 gives 3, and sizes 0
  // and 1 both give 1.
  static RefWindow over(u128 n) { return {n, 0, n / 2 == 0 ? 1 : n / 2}; }
  credit::Window native() const { return {to_nat(open), to_nat(owed), to_nat(threshold)}; }
  // Gives back all that is owed.
  u128 give_back() {
    // The amount is saved before owed is cleared, since it is also the grant to report. With
    // nothing owed this returns 0 and changes nothing.
    u128 g = owed;
    open += owed;
    owed = 0;
    return g;
  }
};

struct RefPool {
  std::string name;
  std::uint64_t capacity = 0;
  std::uint64_t active = 0;
  // Capacity 0 means no limit. The test is >= because lowering a capacity can leave active above
  // it, as with 3 running and a new capacity of 2.
  bool full() const { return capacity != 0 && active >= capacity; }
};

struct RefWaiter {
  u128 ticket;
  std::vector<std::string> chain;
};

// The order of both vectors is part of the model, because native() is compared element by element.
// Waiters are only appended, with rising tickets, so the front is the oldest.
struct RefPools {
  std::vector<RefPool> pools;
  std::vector<RefWaiter> waiters;
  u128 next_ticket = 0;

  // The pointer is valid only until pools grows, so use it before adding a pool.
  RefPool* find(const std::string& name) {
    for (RefPool& p : pools) {
      if (p.name == name) return &p;
    }
    return nullptr;
  }
  static bool in(const std::vector<std::string>& chain, const std::string& name) {
    return std::find(chain.begin(), chain.end(), name) != chain.end();
  }
  // Every pool named in the chain must have room. Names without a pool are ignored here, so
  // arrivals must check for missing pools first.
  bool can_start(const std::vector<std::string>& chain) const {
    for (const RefPool& p : pools) {
      if (in(chain, p.name) && p.full()) return false;
    }
    return true;
  }
  // Index of the oldest waiter that can start, or -1.
  int next_startable() const {
    for (std::size_t i = 0; i < waiters.size(); ++i) {
      if (can_start(waiters[i].chain)) return static_cast<int>(i);
    }
    return -1;
  }
  void start(std::size_t index) {
    // Walking the pools rather than the chain counts a name once even if the chain repeats it. The
    // counts must rise before the erase, which destroys the chain being read.
    for (RefPool& p : pools) {
      if (in(waiters[index].chain, p.name)) ++p.active;
    }
    waiters.erase(waiters.begin() + static_cast<long>(index));
  }
  // Positions start at 1 and count only earlier waiters whose chain begins with the same name.
  // Waiters with empty chains form a group of their own.
  std::uint64_t position(std::size_t index) const {
    std::uint64_t n = 1;
    const auto& mine = waiters[index].chain;
    for (std::size_t i = 0; i < index; ++i) {
      const auto& other = waiters[i].chain;
      bool same = other.empty() ? mine.empty() : (!mine.empty() && other[0] == mine[0]);
      if (same) ++n;
    }
    return n;
  }
  std::uint64_t held_back(const std::string& name) const {
    bool full = false;
    for (const RefPool& p : pools) {
      if (p.name == name) {
        full = p.full();
        break;
      }
    }
    std::uint64_t n = 0;
    for (const RefWaiter& w : waiters) {
      // One condition with an "or" counts a waiter once even when both halves hold. For a name
      // without a pool, full stays false and only the first name of each chain matters.
      if ((!w.chain.empty() && w.chain[0] == name) || (full && in(w.chain, name))) ++n;
    }
    return n;
  }

  pools::State native() const {
    pools::State s;
    for (const RefPool& p : pools) s.pools.push_back({p.name, p.capacity, p.active});
    for (const RefWaiter& w : waiters) s.waiters.push_back({to_nat(w.ticket), w.chain});
    s.next_ticket = to_nat(next_ticket);
    return s;
  }
};

class DecisionsModelTest : public testing::DecisionsTest {
 protected:
  void SetUp() override {
    DecisionsTest::SetUp();
    // Taken after the base set-up, so objects that are alive by then, such as the unit's
    // constants, do not look like leaks.
    baseline_ = live_object_count();
  }
  // Nothing the wrappers built may outlive a call.
  void expect_no_live_objects(int step) {
    ASSERT_EQ(live_object_count(), baseline_) << "step " << step;
  }

  std::int64_t baseline_ = 0;
};

// Two of the eight cases give huge values and the default gives 0 to 5, so that small credits
// often run short while large sums still occur.
u128 random_amount(std::mt19937_64& rng) {
  switch (rng() % 8) {
    case 0:
      return 0;
    case 1:  // around the scalar limit
      // Yields 2^63 - 2 up to 2^63 + 1, which covers both sides of the limit.
      return (u128{1} << 63) - 2 + rng() % 4;
    case 2:
      return (u128{1} << 64) + rng() % 3;
    default:
      return rng() % 6;
  }
}

TEST_F(DecisionsModelTest, GatesFollowTheReferenceModel) {
  // Fixed seeds make each run repeat the same sequence, and the trace names the seed of a failing
  // one.
  for (std::uint64_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    std::vector<credit::Gate> gates;
    std::vector<RefGate> refs;
    for (int step = 0; step < 2000; ++step) {
      // With no gates yet, op 0 forces an opening, and the next line avoids a remainder by zero.
      unsigned op = gates.empty() ? 0 : rng() % 8;
      std::size_t i = gates.empty() ? 0 : rng() % gates.size();
      if (op == 0 && gates.size() < 6) {
        u128 n = random_amount(rng);
        gates.push_back(credit::gate::opened(to_nat(n)));
        // Once six gates exist, an op of 0 falls through to the acquire branch below.
        refs.push_back({n, std::nullopt});
      } else if (op <= 3) {
        u128 n = random_amount(rng);
        credit::Acquire got = credit::gate::acquire(gates[i].clone(), to_nat(n));
        RefGate& r = refs[i];
        // Closed is checked before the amount, so a closed gate answers with its reason even if
        // its credit would cover n.
        if (r.reason) {
          ASSERT_EQ(got, (credit::Acquire{credit::Acquire::Closed{*r.reason}})) << "step " << step;
        } else if (n <= r.credit) {
          // The model is debited first because the Acquired answer carries the gate after the
          // debit: credit 5 and n 3 must return a gate with 2.
          r.credit -= n;
          ASSERT_EQ(got, (credit::Acquire{credit::Acquire::Acquired{r.native()}}))
              << "step " << step;
          gates[i] = std::get<credit::Acquire::Acquired>(got.value).gate;
        } else {
          ASSERT_EQ(got, (credit::Acquire{credit::Acquire::Wait{}})) << "step " << step;
        }
      } else if (op <= 6) {
        u128 n = random_amount(rng);
        gates[i] = credit::gate::grant(gates[i].clone(), to_nat(n));
        if (!refs[i].reason) refs[i].credit += n;
      } else {
        std::string reason = "reason " + std::to_string(step);
        gates[i] = credit::gate::close(gates[i].clone(), reason);
        // The first reason stays; closing again with another text must change nothing.
        if (!refs[i].reason) refs[i].reason = reason;
      }
      // All gates are compared, not just the one used, so a change that spills into another gate
      // is noticed.
      for (std::size_t k = 0; k < gates.size(); ++k) {
        ASSERT_EQ(gates[k], refs[k].native()) << "step " << step << " gate " << k;
      }
      expect_no_live_objects(step);
    }
  }
}

TEST_F(DecisionsModelTest, WindowsFollowTheReferenceModel) {
  for (std::uint64_t seed : {4u, 5u, 6u}) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    std::vector<credit::Window> windows;
    std::vector<RefWindow> refs;
    for (int step = 0; step < 3000; ++step) {
      unsigned op = windows.empty() ? 0 : rng() % 12;
      std::size_t i = windows.empty() ? 0 : rng() % windows.size();
      if (op == 0 && windows.size() < 6) {
        // About one size in five comes from random_amount; the rest are 0 to 39, small enough for
        // windows to run empty and reach their thresholds.
        u128 n = rng() % 5 == 0 ? random_amount(rng) : rng() % 40;
        windows.push_back(credit::window::opened(to_nat(n)));
        refs.push_back(RefWindow::over(n));
      } else if (op <= 5) {
        credit::Arrival got = credit::window::arrive(windows[i].clone());
        RefWindow& r = refs[i];
        // An overrun carries no window, so windows[i] and the model both stay as they were.
        if (r.open == 0) {
          ASSERT_EQ(got, (credit::Arrival{credit::Arrival::Overrun{}})) << "step " << step;
        } else {
          --r.open;
          ASSERT_EQ(got, (credit::Arrival{credit::Arrival::Accepted{r.native()}}))
              << "step " << step;
          windows[i] = std::get<credit::Arrival::Accepted>(got.value).window;
        }
      } else {
        credit::Granted got;
        u128 grant = 0;
        RefWindow& r = refs[i];
        if (op <= 8) {
          got = credit::window::consume(windows[i].clone());
          // The item is added before the threshold test. With threshold 2, the first consume
          // grants 0 and the second grants 2, which also raises open by 2.
          ++r.owed;
          if (r.owed >= r.threshold) grant = r.give_back();
        } else if (op <= 9) {
          got = credit::window::continued(windows[i].clone());
          // This path opens one place at once and leaves owed untouched, unlike consume, which
          // saves up.
          ++r.open;
          grant = 1;
        } else {
          got = credit::window::flush(windows[i].clone());
          // Flush ignores the threshold and gives back whatever is owed, possibly 0.
          grant = r.give_back();
        }
        ASSERT_EQ(got, (credit::Granted{r.native(), to_nat(grant)})) << "step " << step;
        windows[i] = got.window;
      }
      expect_no_live_objects(step);
    }
  }
}

// Pools: caps a to d in their own pools, declared pools G (a, b) and H (b,
// c), the pool "all", and cap e whose own pool appears only later.
TEST_F(DecisionsModelTest, PoolStatesFollowTheReferenceModel) {
  const std::vector<std::string> caps = {"cap:a", "cap:b", "cap:c", "cap:d", "cap:e"};
  const runtime::List<std::pair<std::string, runtime::List<std::string>>> declared = {
      {"G", {"cap:a", "cap:b"}}, {"H", {"cap:b", "cap:c"}}};
  // "nope" must stay last: the capacity step leaves out the last entry, so this name never becomes
  // a pool.
  const std::vector<std::string> names = {"cap:a", "cap:b", "cap:c", "cap:d", "cap:e",
                                          "G",     "H",     "all",   "nope"};

  struct Start {
    std::uint64_t seed;
    u128 first_ticket;
  };
  // The third run starts 40 tickets below 2^63, so its tickets can cross that value while requests
  // queue and leave.
  for (Start start : {Start{7, 0}, Start{8, 0}, Start{9, (u128{1} << 63) - 40}}) {
    SCOPED_TRACE(start.seed);
    std::mt19937_64 rng(start.seed);

    // Chains from the model, checked against the rule written out by hand.
    std::vector<runtime::List<std::string>> chains;
    for (const std::string& cap : caps) {
      // For cap:b this builds cap:b, G, H, all; for cap:d, which no declared pool lists, just
      // cap:d, all.
      runtime::List<std::string> want = {cap};
      for (const auto& [pool, members] : declared) {
        if (std::find(members.begin(), members.end(), cap) != members.end()) want.push_back(pool);
      }
      want.push_back("all");
      chains.push_back(pools::chain(cap, declared));
      ASSERT_EQ(chains.back(), want);
    }

    pools::State state = pools::state::empty();
    RefPools ref;
    // cap:e is left out on purpose, so its arrivals are answered with UnknownPool until a capacity
    // step creates the pool.
    for (const char* name : {"cap:a", "cap:b", "cap:c", "cap:d", "G", "H", "all"}) {
      std::uint64_t k = rng() % 4;
      state = pools::state::set_capacity(std::move(state), name, k);
      ref.pools.push_back({name, k, 0});
    }
    state.next_ticket = to_nat(start.first_ticket);
    ref.next_ticket = start.first_ticket;
    std::vector<runtime::List<std::string>> running;  // chains of admitted requests

    for (int step = 0; step < 3000; ++step) {
      unsigned op = rng() % 16;
      // Keep the queue short, so the steps stay cheap and the waiters turn over.
      if (op < 6 && ref.waiters.size() >= 12) op = 9;
      if (op < 6) {  // arrive
        std::size_t c = rng() % chains.size();
        pools::Arrival got = pools::state::arrive(state.clone(), chains[c]);
        std::optional<std::string> missing;
        for (const std::string& n : chains[c]) {
          // The search follows chain order, since the answer must name the first missing pool, and
          // it comes before a ticket is spent.
          if (ref.find(n) == nullptr) {
            missing = n;
            break;
          }
        }
        if (missing) {
          ASSERT_EQ(got, (pools::Arrival{pools::Arrival::UnknownPool{*missing}}))
              << "step " << step;
        } else {
          u128 ticket = ref.next_ticket++;
          ref.waiters.push_back({ticket, chains[c]});
          std::size_t mine = ref.waiters.size() - 1;
          // The newcomer is last in the queue, so it starts only if no older waiter can. An older
          // one that could start keeps it queued even when its own pools have room.
          if (ref.next_startable() == static_cast<int>(mine)) {
            ref.start(mine);
            running.push_back(chains[c]);
            ASSERT_EQ(got, (pools::Arrival{pools::Arrival::Admitted{ref.native()}}))
                << "step " << step;
            state = std::get<pools::Arrival::Admitted>(got.value).state;
          } else {
            pools::Arrival want{
                pools::Arrival::Queued{ref.native(), to_nat(ticket), ref.position(mine)}};
            ASSERT_EQ(got, want) << "step " << step;
            state = std::get<pools::Arrival::Queued>(got.value).state;
          }
        }
      } else if (op < 9) {  // a running request ends, then admissions
        // The skipped step changed nothing, so leaving out the checks at the end of the loop loses
        // nothing.
        if (running.empty()) continue;
        std::size_t r = rng() % running.size();
        state = pools::state::release(state.clone(), running[r]);
        for (RefPool& p : ref.pools) {
          if (RefPools::in(running[r], p.name) && p.active > 0) --p.active;
        }
        running.erase(running.begin() + static_cast<long>(r));
        // Compared before any admission, because a release only lowers the counts and starts
        // nobody by itself.
        ASSERT_EQ(state, ref.native()) << "step " << step;
        // One call admits at most one waiter, so it is repeated until the model finds none. Each
        // round removes a waiter, which bounds the loop.
        for (;;) {
          auto next = pools::state::admit_next(state.clone());
          int want = ref.next_startable();
          if (want < 0) {
            ASSERT_EQ(next, std::nullopt) << "step " << step;
            break;
          }
          ASSERT_TRUE(next.has_value()) << "step " << step;
          // The ticket and chain must be read before start() erases the waiter they belong to.
          ASSERT_EQ(next->first.ticket, to_nat(ref.waiters[want].ticket)) << "step " << step;
          running.push_back(ref.waiters[want].chain);
          ref.start(static_cast<std::size_t>(want));
          state = next->second;
          ASSERT_EQ(state, ref.native()) << "step " << step;
        }
      } else if (op < 11) {  // a queued request leaves (sometimes an unknown ticket)
        u128 ticket = ref.waiters.empty() || rng() % 4 == 0
                          ? ref.next_ticket + rng() % 3
                          : ref.waiters[rng() % ref.waiters.size()].ticket;
        state = pools::state::leave(state.clone(), to_nat(ticket));
        std::erase_if(ref.waiters, [ticket](const RefWaiter& w) { return w.ticket == ticket; });
      } else if (op < 13) {  // a capacity changes (cap:e's pool appears on its first)
        const std::string& name = names[rng() % (names.size() - 1)];
        std::uint64_t k = rng() % 4;
        state = pools::state::set_capacity(state.clone(), name, k);
        if (RefPool* p = ref.find(name)) {
          // Only the limit changes. Active stays, even above the new capacity, and nobody is
          // admitted here.
          p->capacity = k;
        } else {
          ref.pools.push_back({name, k, 0});
        }
      } else if (op < 14) {  // admit without a release (after a raised capacity)
        auto next = pools::state::admit_next(state.clone());
        int want = ref.next_startable();
        if (want < 0) {
          ASSERT_EQ(next, std::nullopt) << "step " << step;
        } else {
          ASSERT_TRUE(next.has_value()) << "step " << step;
          ASSERT_EQ(next->first.chain, ref.waiters[want].chain) << "step " << step;
          running.push_back(ref.waiters[want].chain);
          ref.start(static_cast<std::size_t>(want));
          state = next->second;
        }
      } else {  // backlog of every name
        for (const std::string& name : names) {
          ASSERT_EQ(pools::state::held_back(state.clone(), name), Nat(ref.held_back(name)))
              << "step " << step << " " << name;
        }
      }
      // This is the check for steps that do not compare the state themselves, such as leaving and
      // changing a capacity, and it shows that the backlog queries changed nothing.
      ASSERT_EQ(state, ref.native()) << "step " << step;
      expect_no_live_objects(step);
    }
  }
}

}  // namespace
}  // namespace formal::generated
