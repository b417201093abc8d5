// The formal pool admission model: chains, capacities, arrival, queueing,
// admission order, release, leaving and backlog, through the native wrappers,
// plus the in-place reuse of the compiled definitions.

#include "formal/generated/pools.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "formal/generated/codegen.h"
#include "formal/generated/decisions_fixture.h"
#include "formal/generated/pools_definitions.h"

namespace formal::pools {
namespace {

using generated::testing::DecisionsTest;
using generated::testing::pow2;
using Chain = List<std::string>;

// The helpers check one answer and hand back its state, so a test can feed each result into the
// next call. On a wrong answer they record a failure and return a usable state, which avoids
// reading through a null pointer.
class PoolsTest : public DecisionsTest {
 protected:
  // A state with the given pools (name, capacity, active), no waiters.
  static State with_pools(std::vector<Pool> pools) {
    // Starting from the empty state leaves the next ticket at 0, which the ticket numbers in the
    // tests rely on.
    State s = state::empty();
    s.pools = std::move(pools);
    return s;
  }

  static State admitted(const Arrival& a) {
    auto* x = std::get_if<Arrival::Admitted>(&a.value);
    EXPECT_NE(x, nullptr) << ::testing::PrintToString(a);
    return x ? x->state : State{};
  }

  // The queued state, after checking ticket and position.
  static State queued(const Arrival& a, Nat ticket, Nat position) {
    auto* q = std::get_if<Arrival::Queued>(&a.value);
    EXPECT_NE(q, nullptr) << ::testing::PrintToString(a);
    if (q == nullptr) return State{};
    EXPECT_EQ(q->ticket, ticket);
    EXPECT_EQ(q->position, position);
    return q->state;
  }

  // Admits the next waiter, checking its ticket; the new state.
  static State admit_next_expect(const State& s, Nat ticket) {
    auto next = state::admit_next(s.clone());
    EXPECT_TRUE(next.has_value()) << "nobody admitted from " << ::testing::PrintToString(s);
    // Without an admission there is no pair to read, so the caller carries on with the state it
    // passed in.
    if (!next) return s;
    EXPECT_EQ(next->first.ticket, ticket);
    return next->second;
  }

  // The position of ticket t, computed by the compiled definition.
  static Nat position(const State& s, Nat t) {
    runtime::Obj so = runtime::into_tarn(s.clone());
    runtime::Obj to = runtime::into_tarn(std::move(t));
    // The definition only borrows its two arguments, so both are released here after the call. The
    // result belongs to the caller and is handed to take.
    runtime::Obj p = generated::Kestrane_Trevik_Pools_State_position(so, to);
    generated::dec(so);
    generated::dec(to);
    return runtime::facade::take<Nat>(p);
  }
};

TEST_F(PoolsTest, ChainIsTheCapThenItsDeclaredPoolsThenAll) {
  struct Case {
    std::string cap;
    List<std::pair<std::string, Chain>> declared;
    Chain want;
  };
  // In the first case Q and P2 list c and P does not, so the chain is c, Q, P2, all in declared
  // order. A pool that lists c twice still appears once.
  const std::vector<Case> cases = {
      {"c", {{"Q", {"c", "d"}}, {"P", {"d"}}, {"P2", {"c"}}}, {"c", "Q", "P2", "all"}},
      {"e", {}, {"e", "all"}},
      {"e", {{"Q", {"c", "d"}}}, {"e", "all"}},
      {"c", {{"Q", {}}, {"R", {"c", "c"}}}, {"c", "R", "all"}},
      {"cap:in=\"media:\"", {{"G", {"cap:in=\"media:\""}}}, {"cap:in=\"media:\"", "G", "all"}},
      {"c", {{"G", {"C"}}, {"H", {"c "}}}, {"c", "all"}},  // byte equality only
  };
  for (const Case& c : cases) EXPECT_EQ(chain(c.cap, c.declared), c.want) << c.cap;
}

TEST_F(PoolsTest, EffectiveIsTheTighterLimitWithZeroAsNone) {
  struct Case {
    Nat capacity;
    std::optional<Nat> bound;
    Nat want;
  };
  // Zero or an absent bound sets no limit, so 0 with 3 gives 3 and 4 with 0 gives 4. Only when
  // neither side limits is the result 0. The 2^64 rows repeat the comparison with big naturals.
  const std::vector<Case> cases = {
      {4, std::nullopt, 4},
      {4, Nat(0), 4},
      {0, Nat(3), 3},
      {4, Nat(2), 2},
      {2, Nat(4), 2},
      {3, Nat(3), 3},
      {0, std::nullopt, 0},
      {0, Nat(0), 0},
      {pow2(64), Nat(5), 5},
      {5, pow2(64), 5},
      {pow2(64), pow2(64, 1), pow2(64)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(effective(c.capacity, c.bound), c.want)
        << c.capacity << ", " << (c.bound ? c.bound->to_string() : "absent");
  }
}

TEST_F(PoolsTest, EmptyStateHasNothing) { EXPECT_EQ(state::empty(), (State{{}, {}, 0})); }

TEST_F(PoolsTest, AnUnknownPoolIsTheFirstMissingNameAndSpendsNoTicket) {
  Chain chain = {"c", "all"};
  EXPECT_EQ(state::arrive(state::empty(), chain), (Arrival{Arrival::UnknownPool{"c"}}));
  State s = state::set_capacity(state::empty(), "all", 0);
  // "all" exists by now, but "c" comes first in the chain and is still missing, so "c" is the name
  // reported.
  EXPECT_EQ(state::arrive(s.clone(), chain), (Arrival{Arrival::UnknownPool{"c"}}));
  State only_c = state::set_capacity(state::empty(), "c", 1);
  EXPECT_EQ(state::arrive(only_c.clone(), chain), (Arrival{Arrival::UnknownPool{"all"}}));
  // The caller keeps its state; the next good arrival still gets ticket 0.
  s = state::set_capacity(std::move(s), "c", 1);
  State after = admitted(state::arrive(s.clone(), chain));
  EXPECT_EQ(after.next_ticket, Nat(1));
}

TEST_F(PoolsTest, ArrivalsQueueBehindAFullPoolAndStartAfterRelease) {
  Chain chain = {"c", "all"};
  State s = with_pools({{"c", 1, 0}, {"all", 0, 0}});
  // The admitted arrival spends ticket 0, so the two that queue behind it get 1 and 2.
  s = admitted(state::arrive(s, chain));
  EXPECT_EQ(s, (State{{{"c", 1, 1}, {"all", 0, 1}}, {}, 1}));
  s = queued(state::arrive(s, chain), 1, 1);
  s = queued(state::arrive(s, chain), 2, 2);
  EXPECT_EQ(s.waiters, (List<Waiter>{{1, chain}, {2, chain}}));
  EXPECT_EQ(s.next_ticket, Nat(3));

  s = state::release(std::move(s), chain);
  // Both counts drop to 0 and both waiters stay: a release frees room but admits nobody until
  // admit_next is called.
  EXPECT_EQ(s.pools, (List<Pool>{{"c", 1, 0}, {"all", 0, 0}}));
  EXPECT_EQ(s.waiters.size(), 2u);
  s = admit_next_expect(s, 1);
  EXPECT_EQ(s, (State{{{"c", 1, 1}, {"all", 0, 1}}, {{2, chain}}, 3}));
  EXPECT_EQ(position(s, 2), Nat(1));
  // Ticket 2 remains, but c is full again at 1 of 1.
  EXPECT_EQ(state::admit_next(s.clone()), std::nullopt);
}

TEST_F(PoolsTest, CapacityZeroHasRoomAtAnyCount) {
  State s = with_pools({{"P", 0, 1000}});
  s = admitted(state::arrive(s, {"P"}));
  EXPECT_EQ(s.pools, (List<Pool>{{"P", 0, 1001}}));
}

TEST_F(PoolsTest, AnArrivalOvertakesAWaiterThatCannotStart) {
  State s = with_pools({{"P", 1, 1}, {"Q", 1, 0}});
  s = queued(state::arrive(s, {"P"}), 0, 1);
  // Ticket 0 waits for P, which is full, so it cannot start and does not hold up an arrival that
  // needs only Q. The newcomer takes ticket 1.
  s = admitted(state::arrive(s, {"Q"}));
  EXPECT_EQ(s, (State{{{"P", 1, 1}, {"Q", 1, 1}}, {{0, {"P"}}}, 2}));
}

TEST_F(PoolsTest, AnArrivalDoesNotOvertakeAWaiterThatCanStart) {
  State s = with_pools({{"P", 1, 1}, {"Q", 1, 0}});
  s = queued(state::arrive(s, {"P"}), 0, 1);
  s = state::set_capacity(std::move(s), "P", 2);
  EXPECT_EQ(s.pools, (List<Pool>{{"P", 2, 1}, {"Q", 1, 0}}));
  EXPECT_EQ(s.waiters.size(), 1u);  // raising a capacity admits nobody
  // Q has room, but ticket 0 could now start in P and has not been admitted yet, so the newcomer
  // must queue. Its position is 1 because only waiters with the same first name count.
  s = queued(state::arrive(s, {"Q"}), 1, 1);
  s = admit_next_expect(s, 0);
  s = admit_next_expect(s, 1);
  EXPECT_EQ(s, (State{{{"P", 2, 2}, {"Q", 1, 1}}, {}, 2}));
  EXPECT_EQ(state::admit_next(s.clone()), std::nullopt);
}

TEST_F(PoolsTest, AdmitNextPassesOverAFullWaiter) {
  State s = with_pools({{"P", 1, 1}, {"Q", 1, 1}});
  s = queued(state::arrive(s, {"P"}), 0, 1);
  s = queued(state::arrive(s, {"Q"}), 1, 1);
  // Only Q gets room, so the older ticket 0 is passed over and keeps its place in the queue.
  s = state::release(std::move(s), {"Q"});
  s = admit_next_expect(s, 1);
  EXPECT_EQ(s, (State{{{"P", 1, 1}, {"Q", 1, 1}}, {{0, {"P"}}}, 2}));
}

TEST_F(PoolsTest, LoweringACapacityStopsAdmissionsUntilEnoughReleases) {
  State s = with_pools({{"P", 2, 2}});
  // Two are active against a limit of 1. The first release leaves 1 of 1, still full; the second
  // leaves 0, and only then can ticket 0 start.
  s = state::set_capacity(std::move(s), "P", 1);
  EXPECT_EQ(s.pools, (List<Pool>{{"P", 1, 2}}));
  s = queued(state::arrive(s, {"P"}), 0, 1);
  s = state::release(std::move(s), {"P"});
  EXPECT_EQ(state::admit_next(s.clone()), std::nullopt);
  s = state::release(std::move(s), {"P"});
  s = admit_next_expect(s, 0);
  EXPECT_EQ(s.pools, (List<Pool>{{"P", 1, 1}}));
}

TEST_F(PoolsTest, SetCapacityOfANewNameAppendsThePool) {
  State s = with_pools({{"P", 2, 2}});
  s = state::set_capacity(std::move(s), "Q", 3);
  EXPECT_EQ(s.pools, (List<Pool>{{"P", 2, 2}, {"Q", 3, 0}}));
  // A known name keeps its place in the list and its active count; only the limit is replaced.
  s = state::set_capacity(std::move(s), "P", 0);
  EXPECT_EQ(s.pools, (List<Pool>{{"P", 0, 2}, {"Q", 3, 0}}));
}

TEST_F(PoolsTest, ReleaseStopsAtZero) {
  State s = with_pools({{"P", 1, 0}, {"Q", 1, 1}});
  // P is already at 0 and stays there, Q goes from 1 to 0, and the name without a pool is ignored.
  s = state::release(std::move(s), {"P", "Q", "nope"});
  EXPECT_EQ(s.pools, (List<Pool>{{"P", 1, 0}, {"Q", 1, 0}}));
}

TEST_F(PoolsTest, TicketsThatAreNotQueuedChangeNothing) {
  State s = with_pools({{"P", 1, 1}});
  s = queued(state::arrive(s, {"P"}), 0, 1);
  s = queued(state::arrive(s, {"P"}), 1, 2);
  // Ticket 2 is the next to be issued, 7 lies beyond it and 2^64 is a big natural. Position 0
  // means not queued, since real positions start at 1.
  for (Nat t : {Nat(2), Nat(7), pow2(64)}) {
    EXPECT_EQ(state::leave(s.clone(), t), s) << t;
    EXPECT_EQ(position(s, t), Nat(0)) << t;
  }
  State left = state::leave(s.clone(), 0);
  EXPECT_EQ(left.waiters, (List<Waiter>{{1, {"P"}}}));
  EXPECT_EQ(position(left, 1), Nat(1));
  // Leaving moves later waiters up but does not return the ticket, so the next number stays 2.
  EXPECT_EQ(left.next_ticket, Nat(2));
}

TEST_F(PoolsTest, PositionCountsOnlyWaitersOfTheSameCap) {
  State s = with_pools({{"c", 1, 1}, {"d", 1, 1}, {"all", 0, 2}});
  s = queued(state::arrive(s, {"c", "all"}), 0, 1);
  s = queued(state::arrive(s, {"d", "all"}), 1, 1);
  // The earlier waiter of c counts and the one of d does not, although all three chains share
  // "all".
  s = queued(state::arrive(s, {"c", "all"}), 2, 2);
  EXPECT_EQ(position(s, 0), Nat(1));
  EXPECT_EQ(position(s, 1), Nat(1));
  EXPECT_EQ(position(s, 2), Nat(2));
  // Two empty chains share their (absent) first name.
  State e = with_pools({});
  // Set directly, so that empty chains can be queued. Ticket 2 is second, behind ticket 0; the
  // chain starting with c is not counted.
  e.waiters = {{0, {}}, {1, {"c"}}, {2, {}}};
  EXPECT_EQ(position(e, 2), Nat(2));
}

TEST_F(PoolsTest, HeldBackCountsACapsWaitersAndTheWaitersOfAFullPool) {
  const List<std::pair<std::string, Chain>> declared = {{"G", {"c", "d"}}};
  Chain c = chain("c", declared);
  Chain d = chain("d", declared);
  ASSERT_EQ(c, (Chain{"c", "G", "all"}));
  // After the four arrivals c and d are each at 1 of 1 and G is at 2 of 2, with tickets 1 and 3
  // waiting. G is full and in both chains, so it holds back 2; "all" has no limit and holds back
  // 0.
  State s = with_pools({{"c", 1, 0}, {"d", 1, 0}, {"G", 2, 0}, {"all", 0, 0}});
  s = admitted(state::arrive(s, c));
  s = queued(state::arrive(s, c), 1, 1);
  s = admitted(state::arrive(s, d));
  s = queued(state::arrive(s, d), 3, 1);
  struct Case {
    const char* name;
    Nat want;
  };
  for (const Case& k : std::vector<Case>{{"c", 1}, {"d", 1}, {"G", 2}, {"all", 0}, {"x", 0}}) {
    EXPECT_EQ(state::held_back(s.clone(), k.name), k.want) << k.name;
  }
  // c's own pool has room again, yet its waiter still counts.
  s = state::release(std::move(s), c);
  EXPECT_EQ(state::held_back(s.clone(), "c"), Nat(1));
  // The release took G from 2 to 1 of 2, so it is no longer full, and no chain begins with G.
  EXPECT_EQ(state::held_back(s.clone(), "G"), Nat(0));
  // "all" full: every waiter counts.
  s = state::set_capacity(std::move(s), "all", 1);
  EXPECT_EQ(state::held_back(s.clone(), "all"), Nat(2));
  // A name that is no pool counts the waiters whose chain begins with it.
  State odd = with_pools({{"all", 1, 5}});
  // Only the first chain begins with x. The second merely contains it, which would count only if x
  // were a full pool.
  odd.waiters = {{0, {"x", "all"}}, {1, {"y", "x"}}};
  EXPECT_EQ(state::held_back(odd.clone(), "x"), Nat(1));
}

TEST_F(PoolsTest, BigTicketsAreExact) {
  State s = with_pools({{"P", 1, 1}});
  // Three arrivals take 2^63 - 1, 2^63 and 2^63 + 1, so the counter crosses the limit while the
  // queue holds tickets from both sides.
  s.next_ticket = pow2(63, -1);
  s = queued(state::arrive(s, {"P"}), pow2(63, -1), 1);
  EXPECT_EQ(s.next_ticket, pow2(63));
  s = queued(state::arrive(s, {"P"}), pow2(63), 2);
  s = queued(state::arrive(s, {"P"}), pow2(63, 1), 3);
  EXPECT_EQ(s.next_ticket, pow2(63, 2));
  EXPECT_EQ(position(s, pow2(63, 1)), Nat(3));
  // Removing the middle ticket shows that tickets are told apart exactly: its neighbours differ
  // from it by 1, and the last one moves from position 3 to 2.
  State left = state::leave(s.clone(), pow2(63));
  EXPECT_EQ(left.waiters, (List<Waiter>{{pow2(63, -1), {"P"}}, {pow2(63, 1), {"P"}}}));
  EXPECT_EQ(position(left, pow2(63, 1)), Nat(2));
  left = state::release(std::move(left), {"P"});
  left = admit_next_expect(left, pow2(63, -1));
  left = state::release(std::move(left), {"P"});
  left = admit_next_expect(left, pow2(63, 1));
  EXPECT_TRUE(left.waiters.empty());
}

// ---- The compiled definitions: reuse of cells the call holds alone ----

using runtime::box;
using runtime::HEARTBEATS;
using runtime::Obj;

TEST_F(PoolsTest, UpdatesOfAnExclusiveStateAllocateNothing) {
  State s = with_pools({{"P", 1, 1}, {"Q", 0, 0}});
  s.waiters = {{0, {"P"}}, {1, {"Q"}}};
  s.next_ticket = 2;
  Obj so = runtime::into_tarn(s.clone());
  Obj chain = runtime::into_tarn(Chain{"P"});
  Obj name = runtime::into_tarn(std::string("Q"));
  // Read after the arguments are built, because building them may allocate too.
  std::uint64_t beats = HEARTBEATS;
  // Each call takes over the state and returns it, so so must be replaced every time and the old
  // value not used again. The chain is only borrowed and is released further down.
  so = generated::Kestrane_Trevik_Pools_State_release(so, chain);
  so = generated::Kestrane_Trevik_Pools_State_leave(so, box(1));
  so = generated::Kestrane_Trevik_Pools_State_setCapacity(so, name, box(4));
  EXPECT_EQ(HEARTBEATS - beats, 0u);
  generated::dec(chain);
  EXPECT_EQ(runtime::facade::take<State>(so), (State{{{"P", 1, 0}, {"Q", 4, 0}}, {{0, {"P"}}}, 2}));
}

TEST_F(PoolsTest, ASharedStateIsLeftAsItWas) {
  State s = with_pools({{"P", 1, 0}, {"Q", 0, 0}});
  s.waiters = {{0, {"P"}}, {1, {"Q"}}};
  s.next_ticket = 2;
  Obj so = runtime::into_tarn(s.clone());
  Obj chain = runtime::into_tarn(Chain{"P"});
  // The extra reference goes to the call while the test keeps its own, so the state is shared and
  // must be copied before a change. The outer dec drops each result.
  generated::dec(generated::Kestrane_Trevik_Pools_State_release(generated::inc(so), chain));
  generated::dec(generated::Kestrane_Trevik_Pools_State_leave(generated::inc(so), box(1)));
  generated::dec(generated::Kestrane_Trevik_Pools_State_admitNext(generated::inc(so)));
  generated::dec(
      generated::Kestrane_Trevik_Pools_State_arrive(generated::inc(so), generated::inc(chain)));
  generated::dec(generated::Kestrane_Trevik_Pools_State_setCapacity(
      generated::inc(so), runtime::into_tarn(std::string("P")), box(9)));
  generated::dec(chain);
  // Taken last, after all five updates, so a write into the shared cells by any of them would show
  // here.
  EXPECT_EQ(runtime::facade::take<State>(so), s);
}

TEST_F(PoolsTest, AnAdmittedArrivalReusesTheStateCell) {
  State s = with_pools({{"P", 1, 0}});
  Obj so = runtime::into_tarn(s.clone());
  // Here the call takes over both the state and the chain, so the test releases neither.
  Obj r = generated::Kestrane_Trevik_Pools_State_arrive(so, runtime::into_tarn(Chain{"P"}));
  ASSERT_EQ(runtime::tag_of(r), generated::kPoolsArrivalAdmitted);
  // Compares addresses only: the state inside the answer must be the very cell passed in. This has
  // to come before take, which consumes r.
  EXPECT_EQ(generated::get(r, 0), so);
  EXPECT_EQ(runtime::facade::take<Arrival>(r),
            (Arrival{Arrival::Admitted{{{{"P", 1, 1}}, {}, 1}}}));
}

}  // namespace
}  // namespace formal::pools
