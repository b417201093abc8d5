// Broken invariants of the request pools stop the process with a text that
// names them.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cartridge_runtime/pool_requests.h"
#include "trevik/cartridge_runtime/pools_cell.h"
#include "trevik/cartridge_runtime/runtime_pools.h"

namespace trevik::cartridge_runtime {
namespace {

using testing::canon;
using testing::kCapA;
using testing::kCapB;
using testing::make_pools;
using testing::request;

// A regex that matches `text` literally, followed by the newline of the stop.
std::string literal_line(const std::string& text) {
  std::string out;
  for (char ch : text) {
    // Capability texts and punctuation go into the expected messages literally, so each regex
    // metacharacter gets a backslash: "a.b" becomes "a\.b" and no longer matches "axb".
    if (std::string("\\^$.|?*+()[]{}").find(ch) != std::string::npos) out += '\\';
    out += ch;
  }
  // A death test searches anywhere in stderr, so the newline ties the text to the end of a line:
  // output that continues after the message fails, output before it is allowed.
  return out + "\n";
}

TEST(RuntimePoolsDeathTest, BrokenInvariantsStop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    std::string name;
    std::function<void(RuntimePools&)> act;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"release of an idle pattern", [](RuntimePools& p) { p.release(canon(kCapA)); },
       "pool '" + canon(kCapA) + "' released below zero active"},
      {"release after the running request already ended",
       [](RuntimePools& p) {
         // Active becomes 1 here, the first release takes it to 0 and the second must stop the
         // process. A failed assertion leaves the lambda early, and the death test then fails for
         // not exiting.
         ASSERT_TRUE(p.arrive(request(1, kCapB)).started);
         p.release(canon(kCapB));
         p.release(canon(kCapB));
       },
       "pool '" + canon(kCapB) + "' released below zero active"},
      {"release of a pattern without chain", [](RuntimePools& p) { p.release("cap:op=nobody"); },
       "no pool chain for registered pattern 'cap:op=nobody'"},
      {"arrival for a pattern spelled other than canonically",
       [](RuntimePools& p) {
         QueuedRequest r = request(1, kCapA);
         r.pattern = kCapA;
         p.arrive(std::move(r));
       },
       "no pool chain for registered pattern '" + kCapA + "'"},
      {"new limit for a pool that does not exist",
       [](RuntimePools& p) { p.limit_changed("nowhere"); }, "no entry found for key"},
      {"configured capacity for a pool that does not exist",
       [](RuntimePools& p) { p.set_configured("nowhere", 1); }, "no entry found for key"},
  };
  for (const Case& c : cases) {
    // Pools are built inside the statement, so each case breaks a fresh set in its own child
    // process. ExitedWithCode(1) accepts a normal exit with status 1, not death by a signal.
    EXPECT_EXIT(
        {
          RuntimePools pools = make_pools({});
          c.act(pools);
        },
        ::testing::ExitedWithCode(1), literal_line(c.message))
        << c.name;
  }
}

TEST(RuntimePoolsDeathTest, EmptyPoolsCellStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The cell is never given pools, so with_pools has to exit instead of returning a snapshot.
  EXPECT_EXIT(
      {
        PoolsCell cell;
        with_pools(cell, [](RuntimePools& pools) { return pools.snapshot(); });
      },
      ::testing::ExitedWithCode(1), literal_line("pools materialized at startup"));
}

}  // namespace
}  // namespace trevik::cartridge_runtime
