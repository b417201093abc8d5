// The remote client's dedup shard query and file-chunk-hashes query against a fake CAS on a
// local server: routes, the dirty-range header, which failures are "no shard", which are
// retried, and what each call logs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "cas_test_fixture.h"
#include "support/raw_http_responder.h"
#include "vek/client/remote_client.h"
#include "vek/runtime/log_capture.h"

namespace vek::client {
namespace {

using api::ClientError;
using test_support::HttpTestServer;
using test_support::RecordedRequest;
using test_support::Reply;
using ::testing::HasSubstr;

// Distinct small values of n give distinct hashes, so the paths built from them do not collide.
core::DataHash hash_of(std::uint64_t n) { return core::DataHash({n, 2 * n, 3 * n, 4 * n}); }

// A consistent sample: two windows with one entry each in hash_ranges, and one gap hash for the
// stretch from 65536 to 131072 between them.
api::FileChunkHashesResponse chunk_hashes() {
  api::FileChunkHashesResponse r;
  r.file_size = 1 << 20;
  r.total_chunks = 16;
  r.windows = {{{0, 65536}}, {{131072, 196608}}};
  r.hash_ranges = {std::nullopt, std::nullopt};
  r.gap_verification = {{hash_of(5)}};
  return r;
}

class ChunkQueriesTest : public ::testing::Test {
 protected:
  // A retry limit of 2 allows three attempts in all. The hooks count each back-off in place of
  // sleeping and return a fixed 0.5, so retries take no real waiting time and go the same way on
  // each run.
  std::shared_ptr<RemoteClient> make_client(std::string endpoint = "") {
    config::VekConfig config;
    config.client.retry_max_attempts = 2;
    ctx_ = testing::test_context(std::move(config));
    auto made = RemoteClient::create(
        ctx_, endpoint.empty() ? server_.base_url() : endpoint, std::nullopt, "s", false, nullptr,
        RetryHooks{[this](std::chrono::nanoseconds) { ++sleeps_; }, [] { return 0.5; }});
    EXPECT_TRUE(made.ok());
    return std::move(made).value();
  }

  HttpTestServer server_;
  runtime::VekContext ctx_;
  std::atomic<int> sleeps_{0};
};

TEST_F(ChunkQueriesTest, DedupQueryAsksForThePrefixedChunkAndReturnsTheBodyUnchanged) {
  const core::DataHash chunk = hash_of(1);
  const std::string path = "/v1/chunks/default-merkledb/" + chunk.hex();
  // The length is passed because the data begins with a zero byte; built from a plain literal, the
  // string would end there and be empty.
  const std::string shard("\x00\x01shard bytes\xff", 14);
  server_.route("GET", path, [&](const RecordedRequest&) { return Reply::with_status(200, shard); });
  auto client = make_client();
  vek::testing::LogCapture log;
  auto got = client->query_for_global_dedup_shard("default-merkledb", chunk);
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->view(), shard);
  EXPECT_EQ(server_.requests().back().header("Range"), std::nullopt);
  bool found = false;
  for (const auto& line : log.texts(spdlog::level::debug)) {
    if (line.find("Completed query_dedup API call") != std::string::npos) {
      EXPECT_THAT(line, HasSubstr("result=\"found\""));
      EXPECT_THAT(line, HasSubstr("chunk_hash=\"" + chunk.hex() + "\""));
      found = true;
    }
  }
  EXPECT_TRUE(found);

  // An empty body is a present, empty shard.
  server_.route("GET", path, [](const RecordedRequest&) { return Reply::with_status(200); });
  auto empty = client->query_for_global_dedup_shard("default-merkledb", chunk);
  ASSERT_TRUE(empty.ok());
  ASSERT_TRUE(empty->has_value());
  EXPECT_TRUE((*empty)->empty());
}

// Once a server has answered, these final statuses are taken as "no shard" and not as an error.
// Only 500 is retried here: one attempt plus two retries gives 3, while 404 and 401 stop after
// one.
TEST_F(ChunkQueriesTest, DedupQueryEndingOnAnyStatusMeansNoShard) {
  struct Case {
    int status;
    size_t attempts;
  };
  const Case cases[] = {{404, 1}, {500, 3}, {401, 1}};
  const core::DataHash chunk = hash_of(2);
  const std::string path = "/v1/chunks/p/" + chunk.hex();
  auto client = make_client();
  for (const Case& c : cases) {
    // Counts for this path carry over from case to case, running 1, 4 and 5, so each case compares
    // with its own starting value.
    size_t before = server_.request_count(path);
    server_.route("GET", path, [&](const RecordedRequest&) { return Reply::with_status(c.status); });
    vek::testing::LogCapture log;
    auto got = client->query_for_global_dedup_shard("p", chunk);
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    EXPECT_FALSE(got->has_value());
    EXPECT_EQ(server_.request_count(path) - before, c.attempts);
    // Failed attempts of this query are logged as information, never as errors.
    EXPECT_TRUE(log.texts(spdlog::level::err).empty());
  }
}

// With no answer at all there is no status to read as "no shard", so the error reaches the caller.
// The two sleeps fall between the three attempts.
TEST_F(ChunkQueriesTest, DedupQueryThatReachesNoServerReturnsTheTransportError) {
  test_support::RefusedPort refused;
  auto got = make_client(refused.base_url())->query_for_global_dedup_shard("p", hash_of(3));
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().is<ClientError::RequestMiddlewareError>()) << got.error().debug();
  EXPECT_EQ(sleeps_.load(), 2);
}

TEST_F(ChunkQueriesTest, ConcurrentDedupQueriesTakeDistinctCallIds) {
  server_.route_prefix("GET", "/v1/chunks/", [](const RecordedRequest&) {
    return Reply::with_status(404);
  });
  auto client = make_client();
  vek::testing::LogCapture log;
  std::thread a([&] { (void)client->query_for_global_dedup_shard("p", hash_of(4)); });
  std::thread b([&] { (void)client->query_for_global_dedup_shard("p", hash_of(5)); });
  a.join();
  b.join();
  // A set drops duplicates, so two entries prove that the calls did not share an id.
  std::set<std::string> ids;
  for (const auto& line : log.texts(spdlog::level::debug)) {
    if (line.find("Starting query_dedup API call") == std::string::npos) continue;
    // The 9 is the length of the text call_id=" and moves the position to the first character of
    // the id.
    auto at = line.find("call_id=\"") + 9;
    ids.insert(line.substr(at, line.find('"', at) - at));
  }
  EXPECT_EQ(ids.size(), 2u);
}

// Ranges are half open while the header names the last byte, so {0, 10} becomes 0-9 and {5, 6}
// becomes 5-5. Unsorted and overlapping ranges go out as given, neither sorted nor merged.
TEST_F(ChunkQueriesTest, FileChunkHashesSendsTheDirtyRangesInTheCallersOrder) {
  struct Case {
    std::vector<api::FileRange> dirty;
    std::string header;
  };
  const Case cases[] = {
      {{{0, 10}, {100, 200}}, "bytes=0-9,100-199"},
      {{{5, 6}}, "bytes=5-5"},
      {{{100, 200}, {0, 10}}, "bytes=100-199,0-9"},
      {{{0, 100}, {50, 150}}, "bytes=0-99,50-149"},
  };
  const core::DataHash file = hash_of(6);
  server_.route("GET", "/v2/file-chunk-hashes/" + file.hex(), [](const RecordedRequest&) {
    nlohmann::ordered_json j;
    to_json(j, chunk_hashes());
    return Reply::with_status(200, j.dump());
  });
  auto client = make_client();
  for (const Case& c : cases) {
    auto got = client->get_file_chunk_hashes(file, c.dirty);
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    // The fake server serialises the sample and the client parses it back, so equality covers both
    // directions, including the empty optionals.
    EXPECT_EQ(*got, chunk_hashes());
    EXPECT_EQ(server_.requests().back().header("X-Range-Dirty"), c.header);
  }
}

TEST_F(ChunkQueriesTest, FileChunkHashesFailures) {
  const core::DataHash file = hash_of(7);
  const std::string path = "/v2/file-chunk-hashes/" + file.hex();

  // No dirty range: refused before the URL is even built.
  auto none = make_client("::not a url::")->get_file_chunk_hashes(file, {});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().to_string(), "get_file_chunk_hashes requires at least one dirty range");
  EXPECT_TRUE(none.error().is<ClientError::Other>());

  // The same endpoint with a range now gets as far as parsing the URL, which shows that the
  // empty-range check comes first.
  auto bad = make_client("::not a url::")->get_file_chunk_hashes(file, {{0, 1}});
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().is<ClientError::ParseError>());

  auto client = make_client();
  server_.route("GET", path, [](const RecordedRequest&) { return Reply::with_status(404); });
  // Unlike in the dedup query, a 404 is an error here, and it is not retried.
  auto missing = client->get_file_chunk_hashes(file, {{0, 1}});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().status(), 404);
  EXPECT_EQ(server_.request_count(path), 1u);

  // A 200 whose body is cut-off JSON. The decoding failure is retried, so three attempts add to
  // the single 404 request: 1 + 3 = 4.
  server_.route("GET", path, [](const RecordedRequest&) { return Reply::with_status(200, "{"); });
  auto garbled = client->get_file_chunk_hashes(file, {{0, 1}});
  ASSERT_FALSE(garbled.ok());
  EXPECT_TRUE(garbled.error().is<ClientError::RequestError>());
  EXPECT_THAT(garbled.error().to_string(), HasSubstr("error decoding response body"));
  EXPECT_EQ(server_.request_count(path), 1u + 3u);
}

}  // namespace
}  // namespace vek::client
