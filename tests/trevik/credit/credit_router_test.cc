/*
 * Checks CreditRouter from both ends: what its calls report and what state the registered
 * CreditGate objects end up in. A gate is registered under a request id and an optional stream id,
 * grant() matches a credit frame against that pair, and the amount that lands shows in the gate's
 * state(). Where the release of a blocked writer is tested, a thread parks in acquire() first, the
 * router call follows, and join() comes before the outcome is read. The last test covers
 * negotiate_initial_credit() on its own.
 */
#include "trevik/credit/credit_router.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "trevik/credit/await.h"
#include "trevik/credit/initial_credit.h"
#include "trevik/frame.h"

namespace trevik {
namespace {

using testing::await;

const MessageId kRequest = MessageId::uint(7);
const MessageId kOther = MessageId::uint(8);

Frame credit(const MessageId& id, std::optional<std::string> stream, uint64_t amount) {
  return Frame::credit_frame(id, std::move(stream), amount, false);
}

uint64_t credit_of(const std::shared_ptr<CreditGate>& gate) { return gate->state().credit.small(); }

TEST(CreditRouterTest, ACreditFrameGoesToTheStreamItNamesOrToTheOnlyOne) {
  struct Case {
    const char* name;
    std::vector<std::optional<std::string>> registered;
    std::optional<std::string> target;
    std::optional<std::string> receiver;  // registered stream that gets the credit
  };
  const std::vector<Case> cases = {
      {"named stream", {"a", "b"}, "b", "b"},
      {"sole stream, none named", {"a"}, std::nullopt, "a"},
      {"two streams, none named", {"a", "b"}, std::nullopt, std::nullopt},
      {"unregistered stream is never redirected", {"a"}, "b", std::nullopt},
      {"no stream registered", {}, "a", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CreditRouter router;
    std::vector<std::shared_ptr<CreditGate>> gates;
    for (const auto& stream : c.registered) {
      gates.push_back(std::make_shared<CreditGate>(0));
      router.register_gate(kRequest, stream, gates.back());
    }
    // Another request's gate under the same stream id never takes its credit.
    auto other = std::make_shared<CreditGate>(0);
    // In the rows without a target this gate is registered without an id, which also shows that
    // another request's stream does not count towards the "only one" rule.
    router.register_gate(kOther, c.target, other);

    EXPECT_EQ(router.grant(credit(kRequest, c.target, 3)), c.receiver.has_value());
    for (size_t i = 0; i < gates.size(); ++i) {
      // Both sides are optionals and the table registers named streams only, so a row without a
      // receiver expects 0 from its gates. With receiver "b", gate 0 stays at 0 and gate 1 holds
      // 3.
      EXPECT_EQ(credit_of(gates[i]), c.registered[i] == c.receiver ? 3u : 0u)
          << "stream " << c.registered[i].value_or("(none)");
    }
    EXPECT_EQ(credit_of(other), 0u);
  }
}

TEST(CreditRouterTest, AStreamRegisteredWithoutAnIdTakesAnUnnamedCredit) {
  CreditRouter router;
  auto gate = std::make_shared<CreditGate>(0);
  router.register_gate(kRequest, std::nullopt, gate);
  EXPECT_TRUE(router.grant(credit(kRequest, std::nullopt, 2)));
  EXPECT_EQ(credit_of(gate), 2u);
}

TEST(CreditRouterTest, OnlyCreditFramesWithAValueAreRouted) {
  CreditRouter router;
  auto gate = std::make_shared<CreditGate>(0);
  router.register_gate(kRequest, "a", gate);

  Frame no_value = credit(kRequest, "a", 4);
  // Type and stream id still fit the gate, so the missing value alone must cause the refusal.
  no_value.credit.reset();
  // The mirror case: id, stream and value fit the gate and just the frame type is wrong.
  Frame not_credit(FrameType::Chunk, kRequest);
  not_credit.stream_id = "a";
  not_credit.credit = 4;

  EXPECT_FALSE(router.grant(no_value));
  EXPECT_FALSE(router.grant(not_credit));
  EXPECT_EQ(credit_of(gate), 0u);
}

TEST(CreditRouterTest, CloseRequestClosesOnlyThatRequestsGatesAndReleasesItsWriters) {
  CreditRouter router;
  auto a = std::make_shared<CreditGate>(0);
  auto b = std::make_shared<CreditGate>(0);
  auto other = std::make_shared<CreditGate>(0);
  router.register_gate(kRequest, "a", a);
  router.register_gate(kRequest, "b", b);
  router.register_gate(kOther, "a", other);

  // Set by the writer thread and read after join(), which orders the two accesses without a lock.
  std::optional<std::string> failure;
  std::thread writer([&] {
    auto r = a->acquire(1);
    if (!r.ok()) failure = r.error().to_string();
  });
  // Wait until the writer is parked. Closing earlier could let acquire() find the gate already
  // closed, and waking a blocked writer would go untested.
  await([&] { return a->waiting() == 1; });

  router.close_request(kRequest, "END");
  writer.join();
  EXPECT_EQ(failure, "credit gate closed: END");
  EXPECT_EQ(b->state().closed, "END");
  EXPECT_EQ(other->state().closed, std::nullopt);
  EXPECT_EQ(router.size(), 1u);

  // The closed request's gates are gone from the table.
  EXPECT_FALSE(router.grant(credit(kRequest, "b", 1)));
  EXPECT_TRUE(router.grant(credit(kOther, "a", 1)));
}

TEST(CreditRouterTest, SealAllReleasesWaitersAndSealsGatesRegisteredLater) {
  CreditRouter router;
  auto waiting = std::make_shared<CreditGate>(0);
  auto holding = std::make_shared<CreditGate>(1);
  router.register_gate(kRequest, "a", waiting);
  router.register_gate(kOther, "a", holding);

  std::optional<std::string> failure;
  std::thread writer([&] {
    auto r = waiting->acquire(1);
    if (!r.ok()) failure = r.error().to_string();
  });
  await([&] { return waiting->waiting() == 1; });
  router.seal_all("INPUT_ENDED");
  writer.join();
  EXPECT_EQ(failure, "credit gate closed: INPUT_ENDED");

  // Credit a gate already holds is still spent; it is not closed.
  EXPECT_TRUE(holding->acquire(1).ok());
  // The single credit went to the acquire above, so this one finds none and must fail at once
  // instead of blocking the test.
  EXPECT_EQ(holding->acquire(1).error().reason, "INPUT_ENDED");
  EXPECT_EQ(holding->state().closed, std::nullopt);

  // A stream that starts afterwards cannot wait for ever either.
  auto late = std::make_shared<CreditGate>(1);
  // seal_all() ran before this gate was known to the router, so the router has to remember the
  // seal and apply it at registration.
  router.register_gate(kRequest, "b", late);
  EXPECT_TRUE(late->acquire(1).ok());
  EXPECT_EQ(late->acquire(1).error().reason, "INPUT_ENDED");
}

TEST(CreditRouterTest, ReRegisteringAStreamClosesTheReplacedGateSoItsWriterIsNotStranded) {
  CreditRouter router;
  auto first = std::make_shared<CreditGate>(0);
  auto second = std::make_shared<CreditGate>(0);
  router.register_gate(kRequest, "a", first);

  std::optional<std::string> failure;
  std::thread writer([&] {
    auto r = first->acquire(1);
    if (!r.ok()) failure = r.error().reason;
  });
  await([&] { return first->waiting() == 1; });

  // The new gate takes over the table entry, so grants no longer reach the first one. Without the
  // close its writer would wait on credit that cannot arrive.
  router.register_gate(kRequest, "a", second);
  writer.join();
  EXPECT_EQ(failure, CreditRouter::kReplacedReason);

  EXPECT_TRUE(router.grant(credit(kRequest, "a", 5)));
  EXPECT_EQ(credit_of(second), 5u);
  EXPECT_EQ(router.size(), 1u);
}

TEST(CreditRouterTest, ReRegisteringTheSameGateLeavesItOpen) {
  CreditRouter router;
  auto gate = std::make_shared<CreditGate>(1);
  router.register_gate(kRequest, "a", gate);
  // Replacement closes the old gate, so the router must notice that old and new are the same
  // object. The credit survives too: 1 held plus 1 granted gives 2.
  router.register_gate(kRequest, "a", gate);
  EXPECT_EQ(gate->state().closed, std::nullopt);
  EXPECT_TRUE(router.grant(credit(kRequest, "a", 1)));
  EXPECT_EQ(credit_of(gate), 2u);
}

TEST(CreditRouterTest, CopiesShareOneTable) {
  CreditRouter router;
  CreditRouter copy = router;
  auto gate = std::make_shared<CreditGate>(0);
  copy.register_gate(kRequest, "a", gate);
  // Registered through the copy, reached through the original.
  EXPECT_TRUE(router.grant(credit(kRequest, "a", 1)));
  router.close_request(kRequest, "CANCELLED");
  EXPECT_EQ(copy.size(), 0u);
  EXPECT_EQ(gate->state().closed, "CANCELLED");
}

TEST(NegotiateInitialCreditTest, TakesTheSmallerOfferAndRefusesZero) {
  struct Case {
    uint64_t ours, theirs;
    std::optional<uint64_t> want;
  };
  // A zero from either side gives no value instead of a credit of 0.
  for (const Case& c : std::vector<Case>{
           {32, 100, 32}, {32, 8, 8}, {32, 32, 32}, {32, 0, std::nullopt}, {0, 5, std::nullopt}}) {
    EXPECT_EQ(negotiate_initial_credit(c.ours, c.theirs), c.want) << c.ours << " vs " << c.theirs;
  }
}

}  // namespace
}  // namespace trevik
