/*
 * Checks what a cartridge may reach over the network and how its policy is read from a POLICY
 * frame. In the first half, a NetworkAccess asks a shared LivePolicy on each call, so a policy set
 * after the access object was built, or after it was copied, still counts. Until a policy is set,
 * the reaches tried are refused with an error of their own. The second half covers host_policy(),
 * which turns a frame's meta.network word into a policy or an error text, and the plain lookup of
 * wire words.
 */
#include "trevik/policy.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "trevik/frame.h"
#include "trevik/frame_test_util.h"

namespace trevik {
namespace {

using namespace testing;

class NetworkAccessTest : public ::testing::Test {
 protected:
  // Gives "allowed" or the full refusal text, so one table column can hold both outcomes.
  std::string refusal(NetworkReach reach) {
    auto r = access_.allow(reach);
    return r.ok() ? "allowed" : r.error().to_string();
  }

  // Must stay declared before access_, because members are initialised in declaration order and
  // access_ is built from this pointer. The tests change the policy through live_ and watch the
  // effect through access_.
  std::shared_ptr<LivePolicy> live_ = std::make_shared<LivePolicy>();
  NetworkAccess access_{live_};
};

TEST_F(NetworkAccessTest, NothingReachesTheNetworkBeforeAPolicy) {
  EXPECT_FALSE(live_->current().has_value());
  EXPECT_EQ(refusal(NetworkReach::OutsideService),
            "no network policy has been given to this cartridge, so nothing may reach an outside "
            "service");
  // is_no_policy() separates having no policy yet from being refused by a policy that was given.
  EXPECT_TRUE(access_.allow(NetworkReach::Analytics).error().is_no_policy());
}

TEST_F(NetworkAccessTest, EachPolicyAllowsItsReaches) {
  struct Case {
    NetworkPolicy policy;
    NetworkReach reach;
    const char* want;
  };
  // The full table of three policies against three reaches. Offline refuses all three, NoTelemetry
  // refuses only analytics, and Full refuses none.
  const Case cases[] = {
      {NetworkPolicy::Offline, NetworkReach::OutsideService,
       "the network policy is 'offline', which does not allow reaching an outside service"},
      {NetworkPolicy::Offline, NetworkReach::QuorvexServices,
       "the network policy is 'offline', which does not allow reaching Quorvex's services"},
      {NetworkPolicy::Offline, NetworkReach::Analytics,
       "the network policy is 'offline', which does not allow reaching analytics"},
      {NetworkPolicy::NoTelemetry, NetworkReach::OutsideService, "allowed"},
      {NetworkPolicy::NoTelemetry, NetworkReach::QuorvexServices, "allowed"},
      {NetworkPolicy::NoTelemetry, NetworkReach::Analytics,
       "the network policy is 'no_telemetry', which does not allow reaching analytics"},
      {NetworkPolicy::Full, NetworkReach::OutsideService, "allowed"},
      {NetworkPolicy::Full, NetworkReach::QuorvexServices, "allowed"},
      {NetworkPolicy::Full, NetworkReach::Analytics, "allowed"},
  };
  for (const Case& c : cases) {
    // The policy is replaced on the same object for each row, and access_ is never rebuilt, so a
    // cached earlier answer would fail here.
    live_->set(c.policy);
    EXPECT_EQ(live_->current(), c.policy);
    EXPECT_EQ(refusal(c.reach), c.want) << to_string(c.policy) << " / " << to_string(c.reach);
  }
}

TEST_F(NetworkAccessTest, ALaterPolicyTakesEffectOnTheNextCall) {
  live_->set(NetworkPolicy::Offline);
  // The copy is made while the policy is Offline. It must share the live policy and not a
  // snapshot, or the change below would not reach it.
  NetworkAccess copy = access_;
  EXPECT_FALSE(copy.allow(NetworkReach::OutsideService).ok());
  // The policy is set from another thread, and join() returns only after that thread has finished,
  // so the checks that follow are sure to see Full.
  std::thread([live = live_] { live->set(NetworkPolicy::Full); }).join();
  EXPECT_TRUE(copy.allow(NetworkReach::OutsideService).ok());
  EXPECT_TRUE(access_.allow(NetworkReach::Analytics).ok());
}

TEST(HostPolicyTest, ReadFromPolicyFrames) {
  struct Case {
    const char* name;
    std::optional<Meta> meta;
    const char* want;  // policy word or error text
  };
  // Missing meta and a missing key give the same error. Key and word must match exactly: "Network"
  // counts as absent, while "Full" and " full" are refused without folding case or trimming. Extra
  // keys such as "extra" are ignored.
  const Case cases[] = {
      {"offline", Meta{{"network", t("offline")}}, "offline"},
      {"no_telemetry", Meta{{"network", t("no_telemetry")}}, "no_telemetry"},
      {"full", Meta{{"network", t("full")}, {"extra", u(1)}}, "full"},
      {"no meta", std::nullopt, "POLICY frame missing required meta.network"},
      {"no key", Meta{{"Network", t("full")}}, "POLICY frame missing required meta.network"},
      {"integer", Meta{{"network", u(2)}}, "POLICY frame's meta.network is not text: Integer(2)"},
      {"bytes", Meta{{"network", CborValue::bytes({'f'})}},
       "POLICY frame's meta.network is not text: Bytes(h'66')"},
      {"capital", Meta{{"network", t("Full")}},
       "POLICY frame's meta.network names no network policy: 'Full'"},
      {"padded", Meta{{"network", t(" full")}},
       "POLICY frame's meta.network names no network policy: ' full'"},
      {"empty", Meta{{"network", t("")}},
       "POLICY frame's meta.network names no network policy: ''"},
  };
  for (const Case& c : cases) {
    Frame f(FrameType::Policy, MessageId::uint(0));
    f.meta = c.meta;
    // Two layers come back: the outer optional says whether the frame is a POLICY frame at all,
    // and the inner result holds the policy or the error text. A malformed POLICY frame therefore
    // still has a value here.
    auto got = f.host_policy();
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(got->ok() ? std::string(to_string(got->value())) : got->error(), c.want) << c.name;
  }
  // The meta would be valid on a POLICY frame, so only the frame type can be the reason that
  // nothing is returned.
  Frame other(FrameType::Heartbeat, MessageId::uint(0));
  other.meta = Meta{{"network", t("full")}};
  EXPECT_FALSE(other.host_policy().has_value());
}

// An unknown word, one in the wrong case or an empty one gives no policy here. The error text with
// the quoted word comes only from host_policy().
TEST(HostPolicyTest, WireWords) {
  EXPECT_EQ(network_policy_from_wire("no_telemetry"), NetworkPolicy::NoTelemetry);
  EXPECT_FALSE(network_policy_from_wire("OFFLINE").has_value());
  EXPECT_FALSE(network_policy_from_wire("").has_value());
}

}  // namespace
}  // namespace trevik
