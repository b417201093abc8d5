/*
 * Sends heartbeat frames through a HeartbeatResponder and checks both the reply and the state left
 * in the shared pools. The fixture holds the pools cell and the counters by shared pointer; a test
 * changes them directly, builds a responder on them and calls answer. The reply carries memory
 * figures, counter totals and the encoded pool states. A byte string under desired_capacities in
 * the request also sets pool capacities, or is refused as a whole with an Err frame. A new
 * capacity starts no queued request by itself: that takes a later admit_next call.
 */
#include "trevik/cartridge_runtime/heartbeat_responder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "cartridge_runtime/cli_test_util.h"
#include "cartridge_runtime/pool_requests.h"
#include "trevik/cartridge_runtime/pools_cell.h"

namespace trevik::cartridge_runtime {
namespace {

using platform::MemoryFootprint;
using testing::bytes_of;
using testing::canon;
using testing::kCapA;
using testing::kCapB;
using testing::kCapC;
using testing::make_pools;
using testing::request;

constexpr uint64_t kMiB = uint64_t{1} << 20;

// Pools for caps A, B and C with a declared pool g = [A, B] and capacity 1 for A,
// behind a cell, with the runtime's counters, answered by a responder whose
// memory figures the test chooses.
class HeartbeatResponderTest : public ::testing::Test {
 protected:
  HeartbeatResponderTest() {
    install(PoolDeclarations{{{"g", {kCapA, kCapB}}}, {{canon(kCapA), 1}}});
  }

  // Replaces whatever pools the cell held, including their running and queued requests, so a test
  // that needs other declarations calls this before any arrivals. The lock is taken here because
  // this writes the cell directly instead of going through with_pools.
  void install(const PoolDeclarations& declarations) {
    std::lock_guard<std::mutex> lock(cell_->mutex);
    cell_->pools.emplace(make_pools(declarations));
  }

  // Builds a new responder on the same cell and counters, so changes made through one are seen by
  // the next. Passing nullopt stands for memory figures that can't be read.
  HeartbeatResponder responder(std::optional<MemoryFootprint> footprint = MemoryFootprint{}) {
    return HeartbeatResponder(cell_, drops_, stragglers_, overruns_,
                              [footprint] { return footprint; });
  }

  PoolStates snapshot() {
    return with_pools(*cell_, [](RuntimePools& pools) { return pools.snapshot(); });
  }

  // The fixed id 42 is what the tests expect to find again in the reply.
  static Frame heartbeat(std::optional<Meta> meta) {
    Frame frame(FrameType::Heartbeat, MessageId::uint(42));
    frame.meta = std::move(meta);
    return frame;
  }
  // The JSON goes in as raw bytes without being checked, which lets the tests send malformed text
  // too.
  static Frame desiring(const std::string& json) {
    return heartbeat(Meta{{"desired_capacities", CborValue::bytes(bytes_of(json))}});
  }

  // Default initializers run before the constructor body, which needs the cell to exist when it
  // calls install.
  std::shared_ptr<PoolsCell> cell_ = std::make_shared<PoolsCell>();
  std::shared_ptr<DropCounters> drops_ = std::make_shared<DropCounters>();
  std::shared_ptr<StragglerCounters> stragglers_ = std::make_shared<StragglerCounters>();
  std::shared_ptr<std::atomic<uint64_t>> overruns_ = std::make_shared<std::atomic<uint64_t>>(0);
};

TEST_F(HeartbeatResponderTest, ReplyReportsFootprintCountersAndPools) {
  // The records are spread over two rows and the totals differ (3 drops, 2 stragglers, 5
  // overruns), so a missed row or two swapped keys would show in the reply.
  drops_->record(DropCounters::kChannelClosedRow, FrameType::Chunk);
  drops_->record(DropCounters::kChannelClosedRow, FrameType::Chunk);
  drops_->record(0, FrameType::End);
  stragglers_->record(FrameType::Chunk);
  stragglers_->record(FrameType::Err);
  overruns_->store(5);
  with_pools(*cell_, [](RuntimePools& pools) {
    EXPECT_TRUE(pools.arrive(request(1, kCapA)).started);
    EXPECT_FALSE(pools.arrive(request(2, kCapA)).started);
  });

  Frame received = heartbeat(std::nullopt);
  // Set only on the request, so that the comparison of whole frames fails if the reply copies it.
  received.routing_id = MessageId::uint(9);
  // 1,572,864 bytes is 1.5 MiB: whole MiB are reported, the fraction dropped.
  Frame reply = responder(MemoryFootprint{1'572'864, 3 * kMiB + kMiB - 1}).answer(received);

  // The second figure is 4,194,303 bytes, one byte short of 4 MiB, so it must come out as 3;
  // rounding to nearest would give 4.
  Frame expected(FrameType::Heartbeat, MessageId::uint(42));
  expected.meta = Meta{
      {"footprint_mb", CborValue::uint(1)},
      {"rss_mb", CborValue::uint(3)},
      {"drops_total", CborValue::uint(3)},
      {"stragglers_total", CborValue::uint(2)},
      {"overruns_total", CborValue::uint(5)},
      {"pools", CborValue::bytes(bytes_of(encode_pool_states(snapshot())))},
  };
  EXPECT_EQ(reply, expected);  // no routing id, no payload

  // The comparison above uses encode_pool_states on both sides and can't notice a wrong encoding,
  // so the JSON is also parsed and checked against known values.
  auto pools = nlohmann::json::parse(*reply.meta->at("pools").as_bytes());
  EXPECT_EQ(pools[canon(kCapA)]["active"], 1);
  EXPECT_EQ(pools[canon(kCapA)]["queued"], 1);
  EXPECT_EQ(pools["g"]["caps"], nlohmann::json({canon(kCapA), canon(kCapB)}));
}

TEST_F(HeartbeatResponderTest, UnreadableFootprintLeavesOutOnlyTheMemoryKeys) {
  Frame reply = responder(std::nullopt).answer(heartbeat(std::nullopt));
  ASSERT_EQ(reply.frame_type, FrameType::Heartbeat);
  ASSERT_TRUE(reply.meta);
  std::vector<std::string> keys;
  for (const auto& [key, value] : *reply.meta) keys.push_back(key);
  // The comparison depends on order: the loop has to meet the keys alphabetically.
  EXPECT_EQ(keys, (std::vector<std::string>{"drops_total", "overruns_total", "pools",
                                            "stragglers_total"}));
}

TEST_F(HeartbeatResponderTest, ProcessFootprintIsReportedByDefault) {
  // Without the fifth argument the responder uses its own source of memory figures. These vary
  // from run to run, so only the presence of the keys is checked.
  HeartbeatResponder real(cell_, drops_, stragglers_, overruns_);
  Frame reply = real.answer(heartbeat(std::nullopt));
  ASSERT_TRUE(reply.meta);
  EXPECT_TRUE(reply.meta->count("footprint_mb"));
  EXPECT_TRUE(reply.meta->count("rss_mb"));
}

TEST_F(HeartbeatResponderTest, HeartbeatsWithoutByteStringCapacitiesChangeNothing) {
  const PoolStates before = snapshot();
  // The text case holds JSON that would be valid as a byte string, so its type alone keeps it from
  // being applied.
  const std::vector<std::pair<std::string, std::optional<Meta>>> cases = {
      {"no meta", std::nullopt},
      {"other meta only", Meta{{"other", CborValue::text("x")}}},
      {"capacities as text", Meta{{"desired_capacities", CborValue::text(R"({"all": 3})")}}},
      {"capacities as an integer", Meta{{"desired_capacities", CborValue::uint(3)}}},
  };
  for (const auto& [name, meta] : cases) {
    Frame reply = responder().answer(heartbeat(meta));
    EXPECT_EQ(reply.frame_type, FrameType::Heartbeat) << name;
    EXPECT_EQ(snapshot(), before) << name;
  }
}

TEST_F(HeartbeatResponderTest, RefusedCapacitiesAnswerUnknownPoolAndChangeNothing) {
  const PoolStates before = snapshot();
  const std::string malformed = "desired capacities refused: malformed desired-capacities map: ";
  struct Case {
    std::string json;
    std::string message;
  };
  // A single unknown name refuses the whole map, even beside the valid "all" and "g". With several
  // unknown names the message gives the first in sorted order, "aa" and not "zz". Columns count
  // from 1: in {"all": -1} the number ends at column 10.
  const std::vector<Case> cases = {
      {R"({"nowhere": 1})", "desired capacities refused: unknown pool 'nowhere'"},
      {R"({"all": 2, "g": 4, "nowhere": 1})", "desired capacities refused: unknown pool 'nowhere'"},
      {R"({"zz": 1, "all": 2, "aa": 2})", "desired capacities refused: unknown pool 'aa'"},
      // Pools are named by a pattern's canonical text only.
      {"{\"" + kCapA + "\": 2}", "desired capacities refused: unknown pool '" + kCapA + "'"},
      {"not json", malformed + "expected ident at line 1 column 2"},
      {"", malformed + "EOF while parsing a value at line 1 column 1"},
      {"[1, 2]", malformed + "invalid type: sequence, expected a map at line 1 column 1"},
      {R"({"all": -1})",
       malformed + "invalid value: integer `-1`, expected u64 at line 1 column 10"},
      {R"({"all": 1.5})",
       malformed + "invalid type: floating point `1.5`, expected u64 at line 1 column 11"},
      {R"({"all": 1} x)", malformed + "trailing characters at line 1 column 12"},
  };
  for (const Case& c : cases) {
    Frame reply = responder().answer(desiring(c.json));
    ASSERT_EQ(reply.frame_type, FrameType::Err) << c.json;
    EXPECT_EQ(reply.id, MessageId::uint(42));
    EXPECT_FALSE(reply.routing_id);
    // Malformed JSON gets the same code as an unknown name; only the message tells them apart.
    EXPECT_EQ(reply.error_code(), "UNKNOWN_POOL") << c.json;
    EXPECT_EQ(reply.error_message(), c.message) << c.json;
    auto cls = reply.attribution_class();
    ASSERT_TRUE(cls);
    EXPECT_EQ(*cls, AttributionClass::Internal);
    EXPECT_EQ(snapshot(), before) << c.json;
  }
}

TEST_F(HeartbeatResponderTest, CapacitiesForAllPatternsAndDeclaredPoolsAreApplied) {
  const std::string json = R"({"all": 6, "g": 0, ")" + canon(kCapC) + R"(": 2})";
  Frame reply = responder().answer(desiring(json));
  ASSERT_EQ(reply.frame_type, FrameType::Heartbeat);

  PoolStates after = snapshot();
  EXPECT_EQ(after.at("all").configured, 6u);
  // A heartbeat changes the configured capacity and leaves the declared one as it was.
  EXPECT_EQ(after.at("all").declared, 0u);
  EXPECT_EQ(after.at("g").configured, 0u);
  EXPECT_EQ(after.at(canon(kCapC)).configured, 2u);
  EXPECT_EQ(after.at(canon(kCapA)).configured, 1u);  // not named, not changed
  // The reply already reports the applied capacities.
  EXPECT_EQ(*reply.meta->at("pools").as_bytes(), bytes_of(encode_pool_states(after)));
}

TEST_F(HeartbeatResponderTest, RaisedCapacityLetsQueuedRequestsStart) {
  with_pools(*cell_, [](RuntimePools& pools) {
    EXPECT_TRUE(pools.arrive(request(1, kCapA)).started);
    EXPECT_EQ(pools.arrive(request(2, kCapA)).position, 1u);
    EXPECT_EQ(pools.arrive(request(3, kCapA)).position, 2u);
    EXPECT_FALSE(pools.admit_next());
  });
  // Admits until admit_next returns nothing, all within one with_pools call, and returns the ids
  // in the order they started.
  auto admission_pass = [this] {
    return with_pools(*cell_, [](RuntimePools& pools) {
      std::vector<uint64_t> admitted;
      while (auto next = pools.admit_next()) admitted.push_back(*next->request_id.as_uint());
      return admitted;
    });
  };

  const std::string a = canon(kCapA);
  // With request 1 running, capacity 2 leaves one free place: request 2 starts and request 3 stays
  // queued.
  ASSERT_EQ(responder().answer(desiring("{\"" + a + "\": 2}")).frame_type, FrameType::Heartbeat);
  EXPECT_EQ(admission_pass(), std::vector<uint64_t>{2});
  // Capacity 0 means no limit, not a closed pool, so request 3 starts although two are already
  // running.
  ASSERT_EQ(responder().answer(desiring("{\"" + a + "\": 0}")).frame_type, FrameType::Heartbeat);
  EXPECT_EQ(admission_pass(), std::vector<uint64_t>{3});

  // Lowering it again stops none of the three running requests.
  ASSERT_EQ(responder().answer(desiring("{\"" + a + "\": 1}")).frame_type, FrameType::Heartbeat);
  // Three active against a capacity of 1 is a valid state. The queue is empty by now, so request 4
  // waits at position 1.
  EXPECT_EQ(snapshot().at(a).active, 3u);
  with_pools(*cell_,
             [](RuntimePools& pools) { EXPECT_EQ(pools.arrive(request(4, kCapA)).position, 1u); });
}

// Without declarations every pattern still has its own pool, and "all" exists.
TEST_F(HeartbeatResponderTest, WithoutDeclarationsEveryPoolIsUnlimited) {
  install(PoolDeclarations{});
  Frame reply = responder().answer(heartbeat(std::nullopt));
  // ordered_json keeps insertion order, and the final check compares text, so the order of these
  // fields matters.
  nlohmann::ordered_json zero = {{"declared", 0}, {"configured", 0}, {"active", 0}, {"queued", 0}};
  nlohmann::ordered_json all = zero;
  all["caps"] = {canon(kCapA), canon(kCapB), canon(kCapC)};
  nlohmann::ordered_json expected;
  // The std::map sorts the pools by name, which gives the order expected in the encoded text.
  std::map<std::string, nlohmann::ordered_json> by_name = {
      {canon(kCapA), zero}, {canon(kCapB), zero}, {canon(kCapC), zero}, {"all", all}};
  for (const auto& [name, state] : by_name) expected[name] = state;
  const Bytes& pools = *reply.meta->at("pools").as_bytes();
  EXPECT_EQ(std::string(pools.begin(), pools.end()), expected.dump());
}

}  // namespace
}  // namespace trevik::cartridge_runtime
