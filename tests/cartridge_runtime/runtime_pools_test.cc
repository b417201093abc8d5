/*
 * Checks how requests are admitted, held back, released and cancelled under capacity limits, and
 * how the pools are declared and reported. Most admission behaviour is written as tables of steps
 * that one interpreter plays against real pools, keeping its own map of running requests so that
 * an end can release the right pattern. Ending a request or changing a capacity starts nobody by
 * itself in these tables; a later admission pass does. The remaining tests look directly at
 * request contents, id matching, snapshots, chains, spellings and refused declarations.
 */
#include "trevik/cartridge_runtime/runtime_pools.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "cartridge_runtime/pool_requests.h"

namespace trevik::cartridge_runtime {
namespace {

using testing::canon;
using testing::kCapA;
using testing::kCapB;
using testing::kCapC;
using testing::make_pools;
using testing::request;

// One step of a pool scenario. Requests are named by their id; pools by a cap
// (turned into its canonical text) or by name.
struct Step {
  // Each kind reads only some of the fields below, so the builder functions fill the rest with
  // zeros or empty values that play() ignores.
  enum class Kind { kArrive, kEnd, kAdmitPass, kRemove, kSetCapacity, kExpectPool };
  Kind kind;
  uint64_t id = 0;
  std::string target;         // the cap of kArrive, the pool of kSetCapacity and kExpectPool
  uint64_t number = 0;        // kArrive: position (0: started); kSetCapacity: capacity;
                              // kExpectPool: active count
  uint64_t queued = 0;        // kExpectPool: held-back count
  std::vector<uint64_t> ids;  // kAdmitPass: admitted ids in order; kRemove: {id} when found
};

// Position 0 is free to mean "started at once" because the first waiter in line is at position 1.
Step Starts(uint64_t id, std::string cap) { return {Step::Kind::kArrive, id, cap, 0, 0, {}}; }
Step Waits(uint64_t id, std::string cap, uint64_t position) {
  return {Step::Kind::kArrive, id, cap, position, 0, {}};
}
Step End(uint64_t id) { return {Step::Kind::kEnd, id, "", 0, 0, {}}; }
Step Pass(std::vector<uint64_t> admitted) {
  return {Step::Kind::kAdmitPass, 0, "", 0, 0, std::move(admitted)};
}
// The id list serves only as a found flag here: play() looks at whether it is empty, not at the id
// in it.
Step Remove(uint64_t id, bool found) {
  return {Step::Kind::kRemove,
          id,
          "",
          0,
          0,
          found ? std::vector<uint64_t>{id} : std::vector<uint64_t>{}};
}
Step Capacity(std::string pool, uint64_t capacity) {
  return {Step::Kind::kSetCapacity, 0, pool, capacity, 0, {}};
}
Step Pool(std::string pool, uint64_t active, uint64_t queued) {
  return {Step::Kind::kExpectPool, 0, pool, active, queued, {}};
}

std::string pool_name(const std::string& target) {
  // rfind with start 0 is a prefix test. A cap text is turned into its canonical form, while names
  // such as "g" or "all" pass through unchanged.
  return target.rfind("cap:", 0) == 0 ? canon(target) : target;
}

struct Scenario {
  std::string name;
  PoolDeclarations declarations;
  std::vector<Step> steps;
};

// Plays a scenario against pools for caps A, B and C, tracking which requests run.
void play(const Scenario& s) {
  RuntimePools pools = make_pools(s.declarations);
  std::map<uint64_t, std::string> running;  // id -> pattern
  for (size_t i = 0; i < s.steps.size(); ++i) {
    const Step& step = s.steps[i];
    // The index counts from 0, so "step 3" in a failure is the fourth entry of the scenario's
    // list.
    SCOPED_TRACE("step " + std::to_string(i));
    switch (step.kind) {
      case Step::Kind::kArrive: {
        PoolArrival arrival = pools.arrive(request(step.id, step.target));
        if (step.number == 0) {
          ASSERT_TRUE(arrival.started.has_value()) << "waits at " << arrival.position;
          EXPECT_EQ(arrival.started->request_id, MessageId::uint(step.id));
          // The pattern is taken from the started request because release() wants the canonical
          // text, not the cap spelling used in the step.
          running[step.id] = arrival.started->pattern;
        } else {
          ASSERT_FALSE(arrival.started.has_value()) << "started at once";
          EXPECT_EQ(arrival.position, step.number);
        }
        break;
      }
      case Step::Kind::kEnd:
        // Without this stop, operator[] below would insert an empty pattern for an unknown id, and
        // releasing a pattern that has no chain exits the whole test process.
        ASSERT_EQ(running.count(step.id), 1u) << "request " << step.id << " is not running";
        pools.release(running[step.id]);
        running.erase(step.id);
        break;
      case Step::Kind::kAdmitPass: {
        std::vector<uint64_t> admitted;
        // Each call hands out at most one request and takes its places in the pools, so the loop
        // runs until nothing more fits. The order of the collected ids is part of the expectation.
        while (auto next = pools.admit_next()) {
          admitted.push_back(*next->request_id.as_uint());
          // An admitted request counts as running from here on, so a later End step can release it
          // just like one that started on arrival.
          running[admitted.back()] = next->pattern;
        }
        EXPECT_EQ(admitted, step.ids);
        break;
      }
      case Step::Kind::kRemove: {
        auto removed = pools.remove_queued(MessageId::uint(step.id));
        ASSERT_EQ(removed.has_value(), !step.ids.empty());
        if (removed) {
          EXPECT_EQ(removed->request_id, MessageId::uint(step.id));
        }
        break;
      }
      case Step::Kind::kSetCapacity:
        // The number is set before limit_changed() is called. Waiters that now fit are not
        // recorded as running here; the scenario needs a Pass step to admit them.
        pools.set_configured(pool_name(step.target), step.number);
        pools.limit_changed(pool_name(step.target));
        break;
      case Step::Kind::kExpectPool: {
        PoolStates states = pools.snapshot();
        auto it = states.find(pool_name(step.target));
        // A fatal check, since the lines below dereference the iterator.
        ASSERT_NE(it, states.end()) << step.target;
        EXPECT_EQ(it->second.active, step.number) << step.target << " active";
        EXPECT_EQ(it->second.queued, step.queued) << step.target << " queued";
        break;
      }
    }
  }
}

// Leaves the declared pools empty, so only the pattern pools and "all" exist and the keys must
// name one of those.
PoolDeclarations caps_only(std::map<std::string, uint64_t> capacities) {
  return PoolDeclarations{{}, std::move(capacities)};
}

TEST(RuntimePoolsScenarios, AdmitQueueReleaseAndRemoveAsDeclared) {
  // Capacity keys use the canonical text, while the steps may use the raw caps because pool_name()
  // converts them.
  const std::string a = canon(kCapA), b = canon(kCapB);
  // Queued counts follow the pools that matter to a waiter: with g = [A, B] at 1 and A running,
  // waiting B counts as queued in g and in its own pool, though that one has 0 active, but not in
  // "all", which shows 2 active and 0 queued. Capacity 0 means no limit: setting "all" from 2 to 0
  // lets a third request in. After a cut to 1 with three running, ends leave 2, then 1, then 0
  // active, and only the last makes room for the waiter.
  const std::vector<Scenario> scenarios = {
      {"no declarations: everything runs at once",
       {},
       {Starts(1, kCapA), Starts(2, kCapA), Starts(3, kCapA), Starts(4, kCapB), Starts(5, kCapC),
        Pool(kCapA, 3, 0), Pool("all", 5, 0), Pass({})}},
      {"pattern capacity 1: waiters line up and the oldest goes first",
       caps_only({{a, 1}}),
       {Starts(1, kCapA), Waits(2, kCapA, 1), Waits(3, kCapA, 2), Pool(kCapA, 1, 2), Pass({}),
        End(1), Pass({2}), Pool(kCapA, 1, 1), End(2), Pass({3}), Pool(kCapA, 1, 0)}},
      {"all 1: another pattern waits, held back by its own pool and by all",
       caps_only({{"all", 1}}),
       {Starts(1, kCapA), Waits(2, kCapB, 1), Pool(kCapA, 1, 0), Pool(kCapB, 0, 1),
        Pool("all", 1, 1), End(1), Pass({2}), Pool("all", 1, 0)}},
      {"all 2: a third request of either pattern waits until any ends",
       caps_only({{"all", 2}}),
       {Starts(1, kCapA), Starts(2, kCapB), Waits(3, kCapA, 1), Waits(4, kCapB, 1), End(2),
        Pass({3}), End(1), Pass({4}), Pool("all", 2, 0)}},
      {"declared pool g = [A, B] with capacity 1; C is outside it",
       PoolDeclarations{{{"g", {kCapA, kCapB}}}, {{"g", 1}}},
       {Starts(1, kCapA), Waits(2, kCapB, 1), Starts(3, kCapC), Pool("g", 1, 1), Pool(kCapB, 0, 1),
        Pool("all", 2, 0), End(1), Pass({2}), Pool("g", 1, 0)}},
      {"a waiter of a full pattern does not hold back another pattern",
       caps_only({{a, 1}}),
       {Starts(1, kCapA), Waits(2, kCapA, 1), Starts(3, kCapB), Pool(kCapA, 1, 1)}},
      {"an admission pass skips a waiter whose chain is still full",
       caps_only({{a, 1}, {b, 1}}),
       {Starts(1, kCapA), Starts(2, kCapB), Waits(3, kCapA, 1), Waits(4, kCapB, 1), End(2),
        Pass({4}), Pool(kCapA, 1, 1)}},
      {"positions count only waiters of the same pattern",
       caps_only({{"all", 1}}),
       {Starts(1, kCapA), Waits(2, kCapB, 1), Waits(3, kCapA, 1), Waits(4, kCapB, 2),
        Waits(5, kCapA, 2), End(1), Pass({2})}},
      {"lowering a capacity below the running count stops nobody",
       {},
       {Starts(1, kCapA), Starts(2, kCapA), Starts(3, kCapA), Capacity(kCapA, 1), Pool(kCapA, 3, 0),
        Waits(4, kCapA, 1), End(1), Pass({}), End(2), Pass({}), End(3), Pass({4})}},
      {"raising a capacity lets the next pass admit more",
       caps_only({{"all", 1}}),
       {Starts(1, kCapA), Waits(2, kCapA, 1), Waits(3, kCapB, 1), Capacity("all", 2), Pass({2}),
        Capacity("all", 0), Pass({3}), Pool("all", 3, 0)}},
      {"a cancelled waiter leaves the line; running and unknown ids are not found",
       caps_only({{a, 1}}),
       {Starts(1, kCapA), Waits(2, kCapA, 1), Waits(3, kCapA, 2), Remove(2, true),
        Pool(kCapA, 1, 1), Remove(2, false), Remove(1, false), Remove(9, false), Pool(kCapA, 1, 1),
        Waits(4, kCapA, 2), End(1), Pass({3}), Pool(kCapA, 1, 1)}},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    // A fatal assertion returns from play() only, so the scenarios after a failed one still run.
    play(s);
  }
}

TEST(RuntimePools, WaitingRequestComesBackWholeWithItsTicket) {
  RuntimePools pools = make_pools(caps_only({{"all", 1}}));
  // Takes the only place in "all", so the next request must wait although it has another pattern.
  ASSERT_TRUE(pools.arrive(request(1, kCapA)).started);

  // The test keeps the sender while the receiver travels inside the request, which lets it send a
  // frame during the wait and look for it after admission.
  auto [sender, receiver] = common::make_channel<Frame>();
  QueuedRequest waiting{
      MessageId::uint(2), MessageId::uint(77), kCapB, canon(kCapB), {}, std::move(receiver), 0};
  ASSERT_FALSE(pools.arrive(std::move(waiting)).started);
  // Input frames that arrive while the request waits are kept for it.
  ASSERT_FALSE(sender.send(Frame(FrameType::Chunk, MessageId::uint(2))));  // nothing handed back

  // Frees the place in "all" as well as in A's own pool, because a release covers the whole chain
  // of the pattern.
  pools.release(canon(kCapA));
  auto admitted = pools.admit_next();
  ASSERT_TRUE(admitted);
  EXPECT_EQ(admitted->request_id, MessageId::uint(2));
  EXPECT_EQ(admitted->routing_id, MessageId::uint(77));
  EXPECT_EQ(admitted->cap, kCapB);
  EXPECT_EQ(admitted->pattern, canon(kCapB));
  // No 1 was passed in for this request, so the ticket must have been assigned by the pools on
  // arrival.
  EXPECT_EQ(admitted->ticket, 1u);  // the first request took ticket 0
  // try_recv does not block, so a lost frame fails the status check below instead of hanging the
  // test.
  auto frame = admitted->input.try_recv();
  ASSERT_EQ(frame.status, common::RecvStatus::kItem);
  EXPECT_EQ(frame.item->frame_type, FrameType::Chunk);
}

TEST(RuntimePools, UuidIdsAreMatchedOnAllSixteenBytes) {
  RuntimePools pools = make_pools(caps_only({{"all", 1}}));
  ASSERT_TRUE(pools.arrive(request(1, kCapA)).started);
  MessageId::UuidBytes bytes{};
  bytes[15] = 1;
  MessageId waiting_id = MessageId::uuid(bytes);
  // The helper fills in the pattern and the other fields; its numeric id is only a placeholder,
  // replaced on the next line.
  QueuedRequest waiting = request(0, kCapA);
  waiting.request_id = waiting_id;
  ASSERT_FALSE(pools.arrive(std::move(waiting)).started);

  MessageId::UuidBytes other = bytes;
  // Byte 15 still agrees and only byte 0 differs, so a comparison that looked at just the tail
  // would wrongly find the waiter.
  other[0] = 1;
  EXPECT_FALSE(pools.remove_queued(MessageId::uuid(other)));
  // Numeric id 1 belongs to the running request, which is not in line, and it must not match the
  // UUID whose last byte is 1 either.
  EXPECT_FALSE(pools.remove_queued(MessageId::uint(1)));
  auto removed = pools.remove_queued(waiting_id);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->request_id, waiting_id);
}

TEST(RuntimePools, SnapshotListsMembersCapacitiesAndNoBound) {
  PoolDeclarations declarations{{{"g", {kCapB, kCapA}}}, {{"g", 2}, {"all", 5}, {canon(kCapA), 1}}};
  RuntimePools pools = make_pools(declarations);
  // Undeclared capacities show as 0 for both the declared and the configured value. Members of g
  // keep the order of the declaration, B before A, not the order in which "all" lists them.
  PoolStates expected = {
      {canon(kCapA), PoolState{1, 1, std::nullopt, 0, 0, {}}},
      {canon(kCapB), PoolState{0, 0, std::nullopt, 0, 0, {}}},
      {canon(kCapC), PoolState{0, 0, std::nullopt, 0, 0, {}}},
      {"g", PoolState{2, 2, std::nullopt, 0, 0, {canon(kCapB), canon(kCapA)}}},
      {"all", PoolState{5, 5, std::nullopt, 0, 0, {canon(kCapA), canon(kCapB), canon(kCapC)}}},
  };
  EXPECT_EQ(pools.snapshot(), expected);

  // A new configured capacity shows beside the declared one.
  pools.set_configured("g", 7);
  pools.limit_changed("g");
  // The declared value stays at 2 when the configured one becomes 7, so the original declaration
  // can still be read.
  EXPECT_EQ(pools.snapshot().at("g").declared, 2u);
  EXPECT_EQ(pools.snapshot().at("g").configured, 7u);
}

TEST(RuntimePools, ChainIsPatternThenDeclaredPoolsByNameThenAll) {
  // Pools are declared as z, g, m on purpose: A's chain must come out as g, z, sorted by name, and
  // without m, which lists only B.
  PoolDeclarations declarations{{{"z", {kCapA}}, {"g", {kCapB, kCapA}}, {"m", {kCapB}}}, {}};
  RuntimePools pools = make_pools(declarations);
  EXPECT_EQ(pools.chain(canon(kCapA)), (std::vector<std::string>{canon(kCapA), "g", "z", "all"}));
  EXPECT_EQ(pools.chain(canon(kCapC)), (std::vector<std::string>{canon(kCapC), "all"}));
  EXPECT_TRUE(pools.has_pool("m"));
  EXPECT_TRUE(pools.has_pool("all"));
  EXPECT_TRUE(pools.has_pool(canon(kCapC)));
  EXPECT_FALSE(pools.has_pool(kCapC));  // only the canonical spelling names a pool
}

// A capacity key may spell a registered cap in any tag order; it must then limit
// that cap's pool rather than be accepted and ignored.
TEST(RuntimePools, CapacityUnderAnotherSpellingOfAPatternApplies) {
  // If the constant were already canonical, the rest of this test would prove nothing about other
  // spellings.
  ASSERT_NE(kCapA, canon(kCapA));
  RuntimePools pools = make_pools(caps_only({{kCapA, 1}}));
  EXPECT_EQ(pools.snapshot().at(canon(kCapA)).declared, 1u);
  ASSERT_TRUE(pools.arrive(request(1, kCapA)).started);
  // Position 1 shows that the limit really applies: without it the second request would have
  // started, as it does when no capacity is declared.
  EXPECT_EQ(pools.arrive(request(2, kCapA)).position, 1u);

  // The canonical spelling wins when both are given.
  RuntimePools both = make_pools(caps_only({{kCapA, 1}, {canon(kCapA), 3}}));
  EXPECT_EQ(both.snapshot().at(canon(kCapA)).configured, 3u);
}

TEST(RuntimePools, InitRefusesBadPatternsAndDeclarations) {
  const std::string a = canon(kCapA);
  const std::string same_a_reordered = "cap:in=media:text;out=media:json;op=alpha";
  // Guards the duplicate case below: the two texts must differ, so that only a comparison of
  // canonical forms can find the repeat.
  ASSERT_NE(same_a_reordered, kCapA);
  // Takes the reason from the URN parser itself, so the expected messages follow its wording. Pass
  // only text that fails to parse, as error() is read without a check.
  auto parse_error = [](const std::string& text) {
    return urn::CapUrn::from_string(text).error().to_string();
  };
  struct Case {
    std::string name;
    std::vector<std::string> patterns;
    PoolDeclarations declarations;
    std::string message;
  };
  // Refusals differ in the spelling they quote: an unregistered member and a repeated pattern
  // appear in canonical form, an unknown capacity key exactly as it was written. In the case with
  // g and h, the key g is accepted because that pool is declared, and the message names h.
  const std::vector<Case> cases = {
      {"pattern that is no cap URN",
       {kCapA, "media:text"},
       {},
       "registered handler pattern 'media:text' is not a valid cap URN: " +
           parse_error("media:text")},
      {"one cap registered in two tag orders",
       {kCapA, kCapB, same_a_reordered},
       {},
       "handler pattern '" + a + "' is registered twice"},
      {"declared member that is no cap URN",
       {kCapA},
       {{{"g", {kCapA, "nonsense"}}}, {}},
       "pool declaration cap 'nonsense' is not a valid cap URN: " + parse_error("nonsense")},
      {"declared member nobody registered",
       {kCapA},
       {{{"g", {kCapB}}}, {}},
       "pool declaration references cap '" + canon(kCapB) +
           "' but no handler is registered under it — pool declarations bind to the caps the "
           "runtime actually serves"},
      {"capacity key naming nothing",
       {kCapA},
       {{{"g", {kCapA}}}, {{"g", 1}, {"h", 2}}},
       "declared capacity for 'h' names neither a registered cap, a declared pool, nor 'all'"},
      {"capacity key naming an unregistered cap",
       {kCapA},
       {{}, {{kCapB, 2}}},
       "declared capacity for '" + kCapB +
           "' names neither a registered cap, a declared pool, nor 'all'"},
  };
  for (const Case& c : cases) {
    auto pools = RuntimePools::init(c.patterns, c.declarations);
    // Bad declarations come back as an error value, unlike the broken invariants that end the
    // process. The check is fatal because error() has a meaning only when init failed.
    ASSERT_FALSE(pools) << c.name;
    EXPECT_EQ(pools.error(), c.message) << c.name;
  }
}

}  // namespace
}  // namespace trevik::cartridge_runtime
