// The process-wide network cell: filled once, with a handle that follows the runtime's live
// policy; stopping the program when read before it is filled or filled twice.
#include "cartridge/handlers/network.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "cartridge/program/startup.h"
#include "trevik/policy.h"

namespace cartridge {
namespace {

using trevik::LivePolicy;
using trevik::NetworkAccess;
using trevik::NetworkPolicy;
using trevik::NetworkReach;
using trevik::NetworkRefused;

// What the access answers for `reach`: nothing when allowed, else the refusal.
std::optional<NetworkRefused> refusal(const NetworkCell& cell, NetworkReach reach) {
  // The cell must be filled before this helper is called, because get() on an empty one exits the
  // whole test process.
  auto allowed = cell.get().allow(reach);
  if (allowed.ok()) return std::nullopt;
  return allowed.error();
}

// The cell is filled once and never touched again; each later answer changes only because the
// access shares `live` with the test.
TEST(NetworkCellTest, FollowsThePolicyThatIsSetAfterTheFill) {
  auto live = std::make_shared<LivePolicy>();
  NetworkCell cell;
  EXPECT_FALSE(cell.is_set());
  cell.set(NetworkAccess(live));
  EXPECT_TRUE(cell.is_set());

  // With no policy set, the refusal is NoPolicy and carries just the reach; under Offline it
  // becomes Forbidden and names the policy too.
  EXPECT_EQ(refusal(cell, NetworkReach::OutsideService),
            NetworkRefused(NetworkRefused::NoPolicy{NetworkReach::OutsideService}));
  live->set(NetworkPolicy::Offline);
  EXPECT_EQ(refusal(cell, NetworkReach::OutsideService),
            NetworkRefused(
                NetworkRefused::Forbidden{NetworkPolicy::Offline, NetworkReach::OutsideService}));
  live->set(NetworkPolicy::Full);
  EXPECT_EQ(refusal(cell, NetworkReach::OutsideService), std::nullopt);
}

// This holds only while no test in the same process fills NETWORK, so the other tests use local
// cells, even for start_up.
TEST(NetworkCellTest, TheProcessCellIsEmptyUntilTheProgramFillsIt) {
  EXPECT_FALSE(NETWORK.is_set());
}

TEST(NetworkCellDeathTest, AReadBeforeTheFillStopsTheProgram) {
  // The threadsafe style runs the test binary again for the child, so the lines above EXPECT_EXIT
  // are executed there as well.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  NetworkCell cell;
  EXPECT_EXIT(cell.get(), ::testing::ExitedWithCode(1),
              "main gives the runtime's network policy before the runtime runs\n");
}

TEST(NetworkCellDeathTest, ASecondFillStopsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  NetworkCell cell;
  // The first fill stays outside EXPECT_EXIT, so only the second one can satisfy the expected
  // exit.
  cell.set(NetworkAccess(std::make_shared<LivePolicy>()));
  EXPECT_EXIT(cell.set(NetworkAccess(std::make_shared<LivePolicy>())), ::testing::ExitedWithCode(1),
              "the network policy is given once, before the runtime runs\n");
}

TEST(StartUpTest, FillsTheCellWithTheRuntimesLivePolicy) {
  NetworkCell cell;
  auto runtime = start_up(cell);
  // A fatal check, since refusal() on an empty cell would end the process instead of failing this
  // test.
  ASSERT_TRUE(cell.is_set());
  EXPECT_TRUE(refusal(cell, NetworkReach::OutsideService).has_value());
  // As a POLICY frame from the host would.
  runtime.live_policy()->set(NetworkPolicy::NoTelemetry);
  // NoTelemetry separates the two reaches: OutsideService is allowed while Analytics is still
  // refused.
  EXPECT_EQ(refusal(cell, NetworkReach::OutsideService), std::nullopt);
  EXPECT_EQ(refusal(cell, NetworkReach::Analytics),
            NetworkRefused(
                NetworkRefused::Forbidden{NetworkPolicy::NoTelemetry, NetworkReach::Analytics}));
}

TEST(StartUpDeathTest, AnAlreadyFilledCellStopsTheStartUp) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  NetworkCell cell;
  // This fill makes the one inside start_up the second, hence the same message as for a direct
  // second set.
  cell.set(NetworkAccess(std::make_shared<LivePolicy>()));
  EXPECT_EXIT(start_up(cell), ::testing::ExitedWithCode(1),
              "the network policy is given once, before the runtime runs\n");
}

}  // namespace
}  // namespace cartridge
