/*
 * Checks the exact JSON text of a single pool state and of a map of states, including key order
 * and which optional keys are left out.
 */
#include "trevik/pools/pool_state.h"

#include <gtest/gtest.h>

namespace trevik {
namespace {

TEST(PoolStateTest, KeysInFieldOrderWithOptionalMembersLeftOut) {
  PoolState bare;
  bare.declared = 2;
  bare.configured = 3;
  bare.active = 1;
  EXPECT_EQ(bare.to_json_text(), R"({"declared":2,"configured":3,"active":1,"queued":0})");

  PoolState full = bare;
  // A present zero is still written; only an unset optional drops the key. The queued count, by
  // contrast, appears even when 0.
  full.available = 0;
  full.queued = 4;
  // Given out of order on purpose: the list is written as it stands, not sorted.
  full.caps = {"cap:b;out=media:x", "cap:a;out=media:x"};
  EXPECT_EQ(full.to_json_text(),
            R"({"declared":2,"configured":3,"available":0,"active":1,"queued":4,)"
            R"("caps":["cap:b;out=media:x","cap:a;out=media:x"]})");
}

TEST(PoolStateTest, EncodedStatesAreOrderedByNameBytes) {
  EXPECT_EQ(encode_pool_states({}), "{}");

  PoolStates states;
  states["cap:effect=none"] = PoolState{1, 1, std::nullopt, 0, 0, {}};
  states["all"] = PoolState{0, 0, std::nullopt, 2, 5, {"cap:effect=none"}};
  states["Models"] = PoolState{4, 2, 1, 1, 0, {"cap:effect=none"}};
  EXPECT_EQ(
      encode_pool_states(states),
      R"({"Models":{"declared":4,"configured":2,"available":1,"active":1,"queued":0,)"
      R"("caps":["cap:effect=none"]},)"
      R"("all":{"declared":0,"configured":0,"active":2,"queued":5,"caps":["cap:effect=none"]},)"
      R"("cap:effect=none":{"declared":1,"configured":1,"active":0,"queued":0}})");
}

TEST(PoolStateTest, IllFormedUtf8InANameDoesNotStopEncoding) {
  PoolStates states;
  // The byte 0xFF can't occur in UTF-8, so the output carries U+FFFD in its place, the bytes EF BF
  // BD.
  states["bad\xFFname"] = PoolState{};
  EXPECT_EQ(
      encode_pool_states(states),
      "{\"bad\xEF\xBF\xBDname\":{\"declared\":0,\"configured\":0,\"active\":0,\"queued\":0}}");
}

}  // namespace
}  // namespace trevik
