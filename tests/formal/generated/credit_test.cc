// The formal credit model: negotiation, grant routing, gates and windows,
// through the native wrappers, plus the in-place reuse of the compiled
// definitions.

#include "formal/generated/credit.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "formal/generated/codegen.h"
#include "formal/generated/credit_definitions.h"
#include "formal/generated/decisions_fixture.h"

namespace formal::credit {
namespace {

using generated::testing::DecisionsTest;
using generated::testing::pow2;
using OptText = std::optional<std::string>;

// Exercises credit-based flow control, from agreeing on an initial credit to handing credit back.
// Gates spend credit through acquire, gain it through grant and keep the first reason they were
// closed with; windows lose credit on arrival and collect consumed units until a threshold is
// reached. Tables check single steps, and longer tests feed each result into the next call. The
// later tests call the compiled definitions on raw objects, counting allocations with HEARTBEATS
// to show that cells with one owner are reused while shared ones are left alone.
class CreditTest : public DecisionsTest {};

Acquire acquired(Nat credit) { return {Acquire::Acquired{Gate{std::move(credit), std::nullopt}}}; }
Acquire wait() { return {Acquire::Wait{}}; }
Acquire closed(std::string reason) { return {Acquire::Closed{std::move(reason)}}; }

// A zero on either side gives no result. The powers of two compare numbers past a machine word,
// where 2^70 must be chosen over 2^70 + 1 in either order.
TEST_F(CreditTest, NegotiateTakesTheSmallerOfferAndRefusesZero) {
  struct Case {
    Nat ours, theirs;
    std::optional<Nat> want;
  };
  const std::vector<Case> cases = {
      {32, 10, Nat(10)},
      {0, 5, std::nullopt},
      {5, 0, std::nullopt},
      {0, 0, std::nullopt},
      {7, 7, Nat(7)},
      {32, 100, Nat(32)},
      {pow2(64), pow2(63), pow2(63)},
      {pow2(70), pow2(70, 1), pow2(70)},
      {pow2(70, 1), pow2(70), pow2(70)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(negotiate(c.ours, c.theirs), c.want) << c.ours << " vs " << c.theirs;
  }
}

TEST_F(CreditTest, GrantTargetRoutesOnlyToRegisteredStreams) {
  struct Case {
    const char* what;
    std::vector<OptText> streams;
    OptText target;
    // Two levels of absence: an empty outer optional means that nothing receives the grant, while
    // an outer value holding an empty inner one names the registered stream without an id.
    runtime::facade::OptionalOptionalText want;
  };
  // A registered target wins even beside other streams. With no target and no match, a sole stream
  // is used, but two leave nothing to choose. A named target that is not registered gets nothing,
  // even when one stream exists.
  const std::vector<Case> cases = {
      {"no streams, no target", {}, std::nullopt, std::nullopt},
      {"one stream, no target", {"a"}, std::nullopt, OptText("a")},
      {"two streams, no target", {"a", "b"}, std::nullopt, std::nullopt},
      {"unregistered target is not redirected", {"a"}, "b", std::nullopt},
      {"registered target", {"a", "b"}, "b", OptText("b")},
      {"registered target, other order", {"b", "a"}, "b", OptText("b")},
      {"absent stream id registered", {std::nullopt, "a"}, std::nullopt, OptText(std::nullopt)},
      {"only an absent stream id", {std::nullopt}, std::nullopt, OptText(std::nullopt)},
      {"empty id is not absent", {"a"}, "", std::nullopt},
      {"empty id registered", {"", "a"}, "", OptText("")},
      {"no streams, a target", {}, "a", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(grant_target(c.streams, c.target), c.want) << c.what;
  }
}

TEST_F(CreditTest, GateOpenedHoldsTheCreditAndNoReason) {
  EXPECT_EQ(gate::opened(32), (Gate{32, std::nullopt}));
  EXPECT_EQ(gate::opened(pow2(64)), (Gate{pow2(64), std::nullopt}));
}

TEST_F(CreditTest, AcquireIsAllOrNothing) {
  struct Case {
    Gate gate;
    Nat amount;
    Acquire want;
  };
  // A closed gate answers with its reason whatever the amount, so even amount 0 at credit 0 is
  // closed. Otherwise the amount must fit: 5 covers 3 and leaves 2, while 1 cannot cover 2 and
  // nothing is taken. The cases near 2^63 cross between scalar and big naturals.
  const std::vector<Case> cases = {
      {{0, std::nullopt}, 0, acquired(0)},
      {{1, std::nullopt}, 2, wait()},
      {{1, std::nullopt}, 1, acquired(0)},
      {{5, std::nullopt}, 3, acquired(2)},
      {{0, std::nullopt}, 1, wait()},
      {{5, "END"}, 1, closed("END")},
      {{0, "CANCELLED"}, 0, closed("CANCELLED")},
      {{pow2(64), std::nullopt}, 1, acquired(pow2(64, -1))},
      {{pow2(63), std::nullopt}, pow2(63), acquired(0)},
      {{pow2(63, -1), std::nullopt}, pow2(63), wait()},
      {{pow2(80), std::nullopt}, pow2(80, 1), wait()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.gate));
    EXPECT_EQ(gate::acquire(c.gate.clone(), c.amount), c.want);
  }
}

TEST_F(CreditTest, GrantAddsCreditUnlessClosed) {
  EXPECT_EQ(gate::grant({3, std::nullopt}, 16), (Gate{19, std::nullopt}));
  EXPECT_EQ(gate::grant({pow2(63, -1), std::nullopt}, 1), (Gate{pow2(63), std::nullopt}));
  EXPECT_EQ(gate::grant({pow2(64), std::nullopt}, pow2(64)), (Gate{pow2(65), std::nullopt}));
  EXPECT_EQ(gate::grant({3, "END"}, 16), (Gate{3, "END"}));
}

TEST_F(CreditTest, AClosedGateKeepsItsFirstReasonAndCredit) {
  Gate g = gate::opened(4);
  g = gate::close(std::move(g), "first");
  EXPECT_EQ(g, (Gate{4, "first"}));
  g = gate::close(std::move(g), "second");
  EXPECT_EQ(g, (Gate{4, "first"}));
  g = gate::grant(std::move(g), 10);
  EXPECT_EQ(g, (Gate{4, "first"}));
  EXPECT_EQ(gate::acquire(g.clone(), 1), closed("first"));
  EXPECT_EQ(gate::acquire(g.clone(), 100), closed("first"));
}

TEST_F(CreditTest, WindowOpenedSetsHalfTheCreditAsThreshold) {
  struct Case {
    Nat n;
    Window want;
  };
  // The threshold is half the credit rounded down, but at least 1: 33 gives 16, and both 0 and 1
  // give 1.
  const std::vector<Case> cases = {
      {0, {0, 0, 1}},
      {1, {1, 0, 1}},
      {2, {2, 0, 1}},
      {3, {3, 0, 1}},
      {4, {4, 0, 2}},
      {32, {32, 0, 16}},
      {33, {33, 0, 16}},
      {pow2(64), {pow2(64), 0, pow2(63)}},
      {pow2(64, 1), {pow2(64, 1), 0, pow2(63)}},
  };
  for (const Case& c : cases) EXPECT_EQ(window::opened(c.n), c.want) << c.n;
}

// The three numbers in a window are the credit, the units consumed but not yet handed back, and
// the threshold.
TEST_F(CreditTest, WindowStepsOnSingleStates) {
  // arrive
  EXPECT_EQ(window::arrive({0, 5, 2}), (Arrival{Arrival::Overrun{}}));
  EXPECT_EQ(window::arrive({3, 1, 2}), (Arrival{Arrival::Accepted{{2, 1, 2}}}));
  EXPECT_EQ(window::arrive({pow2(63), 0, 1}), (Arrival{Arrival::Accepted{{pow2(63, -1), 0, 1}}}));
  // consume: below the threshold nothing goes back; reaching it flushes
  EXPECT_EQ(window::consume({3, 0, 2}), (Granted{{3, 1, 2}, 0}));
  // One unit was owed and this makes 2, which meets the threshold of 2: credit goes from 3 to 5,
  // the owed count returns to 0 and 2 is granted.
  EXPECT_EQ(window::consume({3, 1, 2}), (Granted{{5, 0, 2}, 2}));
  EXPECT_EQ(window::consume({0, 0, 1}), (Granted{{1, 0, 1}, 1}));
  EXPECT_EQ(window::consume({0, 7, 4}), (Granted{{8, 0, 4}, 8}));  // owed past the threshold
  // continued: always one back at once
  EXPECT_EQ(window::continued({3, 2, 4}), (Granted{{4, 2, 4}, 1}));
  EXPECT_EQ(window::continued({0, 0, 1}), (Granted{{1, 0, 1}, 1}));
  // flush
  EXPECT_EQ(window::flush({3, 0, 4}), (Granted{{3, 0, 4}, 0}));
  EXPECT_EQ(window::flush({3, 2, 4}), (Granted{{5, 0, 4}, 2}));
  EXPECT_EQ(window::flush({pow2(63, -1), 1, 4}), (Granted{{pow2(63), 0, 4}, 1}));
}

TEST_F(CreditTest, CreditGoesBackInBatchesOfTheThreshold) {
  Window w = window::opened(32);
  for (int i = 0; i < 16; ++i) {
    // Held in a variable because get_if returns a pointer into it, which has to stay valid until
    // the window is copied out.
    auto a = window::arrive(w.clone());
    auto* accepted = std::get_if<Arrival::Accepted>(&a.value);
    ASSERT_NE(accepted, nullptr);
    w = accepted->window;
  }
  EXPECT_EQ(w, (Window{16, 0, 16}));
  // Fifteen consumed units stay below the threshold of 16, so none is handed back; the sixteenth,
  // after the loop, returns all 16 and restores the credit to 32.
  for (int i = 0; i < 15; ++i) {
    Granted g = window::consume(w.clone());
    EXPECT_EQ(g.grant, Nat(0)) << "consume " << i + 1;
    w = g.window;
  }
  Granted last = window::consume(w.clone());
  EXPECT_EQ(last.grant, Nat(16));
  EXPECT_EQ(last.window, (Window{32, 0, 16}));
}

TEST_F(CreditTest, AnExhaustedWindowOverrunsAndStaysAsItWas) {
  Window w = window::opened(4);
  for (int i = 0; i < 4; ++i) {
    w = std::get<Arrival::Accepted>(window::arrive(w.clone()).value).window;
  }
  // Four arrivals used up the credit of 4. The threshold is 2, so after this overrun the first
  // consume still grants 0 and the second grants 2.
  EXPECT_EQ(window::arrive(w.clone()), (Arrival{Arrival::Overrun{}}));
  EXPECT_EQ(w, (Window{0, 0, 2}));
  Granted first = window::consume(w.clone());
  EXPECT_EQ(first.grant, Nat(0));
  Granted second = window::consume(first.window.clone());
  EXPECT_EQ(second.grant, Nat(2));
  EXPECT_EQ(second.window, (Window{2, 0, 2}));
}

// ---- The compiled definitions: reuse of cells the call holds alone ----

using generated::get;
using generated::Kestrane_Trevik_Credit_Gate_acquire;
using generated::Kestrane_Trevik_Credit_Gate_grant;
using generated::Kestrane_Trevik_Credit_Window_arrive;
using generated::Kestrane_Trevik_Credit_Window_consume;
using runtime::box;
using runtime::HEARTBEATS;
using runtime::Obj;

TEST_F(CreditTest, AnExclusiveGateIsUpdatedInPlace) {
  Obj g = runtime::into_tarn(Gate{5, std::nullopt});
  std::uint64_t beats = HEARTBEATS;
  Obj r = Kestrane_Trevik_Credit_Gate_acquire(g, box(2));
  EXPECT_EQ(HEARTBEATS - beats, 1u);  // only the `acquired` cell
  ASSERT_EQ(runtime::tag_of(r), generated::kAcquireAcquired);
  EXPECT_EQ(get(r, 0), g);
  EXPECT_EQ(get(g, generated::kGateCredit), box(3));

  beats = HEARTBEATS;
  // take_field moves the gate out of the result, leaving it with one owner again; a second
  // reference would force grant to copy. Credit 3 plus 4 gives 7 in the same cell.
  Obj g2 = Kestrane_Trevik_Credit_Gate_grant(generated::take_field(r, 0), box(4));
  EXPECT_EQ(g2, g);
  EXPECT_EQ(get(g2, generated::kGateCredit), box(7));
  EXPECT_EQ(HEARTBEATS - beats, 0u);
  generated::dec(g2);
}

TEST_F(CreditTest, AClosedGatesReasonCellBecomesTheResult) {
  Obj g = runtime::into_tarn(Gate{5, "END"});
  Obj reason_cell = get(g, generated::kGateClosed);
  std::uint64_t beats = HEARTBEATS;
  Obj r = Kestrane_Trevik_Credit_Gate_acquire(g, box(1));
  EXPECT_EQ(HEARTBEATS - beats, 0u);
  // The cell that held the optional reason already has one field with the text, so changing its
  // tag turns it into the closed result without allocating.
  EXPECT_EQ(r, reason_cell);
  EXPECT_EQ(runtime::tag_of(r), generated::kAcquireClosed);
  EXPECT_EQ(runtime::facade::take<Acquire>(r), closed("END"));
}

TEST_F(CreditTest, ASharedArgumentIsLeftAsItWas) {
  Obj g = runtime::into_tarn(Gate{5, "END"});
  // The extra reference makes the gate shared: the call uses up one and the test keeps the other.
  generated::inc(g);
  generated::dec(Kestrane_Trevik_Credit_Gate_acquire(g, box(1)));
  EXPECT_EQ(runtime::from_tarn<Gate>(g), (Gate{5, "END"}));
  EXPECT_EQ(runtime::tag_of(get(g, generated::kGateClosed)), 1);

  generated::inc(g);
  generated::dec(Kestrane_Trevik_Credit_Gate_grant(g, box(1)));
  EXPECT_EQ(runtime::from_tarn<Gate>(g), (Gate{5, "END"}));
  generated::dec(g);

  Obj w = runtime::into_tarn(Window{3, 1, 2});
  generated::inc(w);
  generated::dec(Kestrane_Trevik_Credit_Window_arrive(w));
  generated::inc(w);
  generated::dec(Kestrane_Trevik_Credit_Window_consume(w));
  EXPECT_EQ(runtime::from_tarn<Window>(w), (Window{3, 1, 2}));
  generated::dec(w);
}

TEST_F(CreditTest, SmallCreditsAllocateOnlyTheResultCells) {
  Obj w = runtime::into_tarn(Window{3, 0, 2});
  std::uint64_t beats = HEARTBEATS;
  Obj arrival = Kestrane_Trevik_Credit_Window_arrive(w);
  EXPECT_EQ(HEARTBEATS - beats, 1u);
  Obj window = generated::take_field(arrival, 0);
  EXPECT_EQ(window, w);
  beats = HEARTBEATS;
  // The owed count goes from 0 to 1, below the threshold of 2, so the grant is 0 and again just
  // the wrapping cell is allocated.
  Obj granted = Kestrane_Trevik_Credit_Window_consume(window);
  EXPECT_EQ(HEARTBEATS - beats, 1u);
  EXPECT_EQ(get(granted, generated::kGrantedWindow), w);
  generated::dec(granted);
}

}  // namespace
}  // namespace formal::credit
