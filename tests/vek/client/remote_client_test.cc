// The remote CAS client's reconstruction queries against a fake CAS on a local server: routes
// and headers, the version choice with its fallback from version 2 to version 1, answers of
// "nothing", the file record built from terms, the batch query, and bounded retries with the
// back-off recorded instead of waited for.
#include "vek/client/remote_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "cas_test_fixture.h"
#include "vek/runtime/log_capture.h"
#include "vek/client/transfer_telemetry.h"

namespace vek::client {
namespace {

using namespace std::chrono_literals;
using api::ClientError;
using test_support::HttpTestServer;
using test_support::RecordedRequest;
using test_support::Reply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Builds the hash from four consecutive words, so counting_hash(1) holds 1, 2, 3, 4 and
// counting_hash(2) holds 2, 3, 4, 5. Different arguments give different word lists although
// neighbours share three words, and the same argument always rebuilds the same hash for a later
// comparison.
core::DataHash counting_hash(std::uint64_t n) { return core::DataHash({n, n + 1, n + 2, n + 3}); }

// Relies on argument-dependent lookup to find the record's own to_json, so a new answer type works
// here once it has one. The tests feed the text to the fake server as a reply body.
std::string json_of(const auto& record) {
  nlohmann::ordered_json j;
  to_json(j, record);
  return j.dump();
}

// The offset of 5 differs from the 7 in v1_answer(), so a comparison of the whole answer also
// shows which version it came from.
api::QueryReconstructionResponseV2 v2_answer() {
  api::QueryReconstructionResponseV2 v2;
  v2.offset_into_first_range = 5;
  v2.terms = {{{counting_hash(10)}, 100, {0, 2}}};
  v2.vorbs[counting_hash(10)] = {{"http://store/x", {{{0, 2}, {0, 99}}}}};
  return v2;
}

// Two fetch infos for one vorb, one for another.
api::QueryReconstructionResponse v1_answer() {
  // The first term spans chunks 0 to 4 and needs both fetch infos of its vorb, 0 to 2 and 2 to 4;
  // that gives the conversion a list whose order can be checked.
  api::QueryReconstructionResponse v1;
  v1.offset_into_first_range = 7;
  v1.terms = {{{counting_hash(20)}, 300, {0, 4}}, {{counting_hash(30)}, 50, {1, 2}}};
  v1.fetch_info[counting_hash(20)] = {{{0, 2}, "http://store/a1", {0, 199}},
                                      {{2, 4}, "http://store/a2", {200, 399}}};
  v1.fetch_info[counting_hash(30)] = {{{1, 2}, "http://store/b", {10, 59}}};
  return v1;
}

// The back-off hook captures the fixture, so a client must not make requests after its test has
// ended. Tests hold their clients as locals or temporaries, which are gone before the fixture is
// destroyed.
class RemoteClientTest : public ::testing::Test {
 protected:
  // Two retries after the first attempt; every back-off is recorded, never waited for.
  std::shared_ptr<RemoteClient> make_client(std::optional<std::uint32_t> version = std::nullopt,
                                            std::string endpoint = "",
                                            config::Duration read_timeout = {300, 0}) {
    config::VekConfig config;
    config.client.retry_max_attempts = 2;
    config.client.reconstruction_api_version = version;
    config.client.read_timeout = read_timeout;
    // The context is kept in the fixture so that a test can create a second client on the same
    // one. Each further call of make_client replaces it.
    ctx_ = testing::test_context(std::move(config));
    // The lock allows the hook to run on another thread than the one that reads the count through
    // slept(). The second hook returns a constant, so nothing derived from it varies between runs.
    RetryHooks hooks{[this](std::chrono::nanoseconds d) {
                       std::lock_guard lock(mu_);
                       slept_.push_back(d);
                     },
                     [] { return 0.5; }};
    // An empty endpoint argument stands for the fixture's own server, so an empty endpoint itself
    // cannot be tested through this helper.
    auto made = RemoteClient::create(ctx_, endpoint.empty() ? server_.base_url() : endpoint,
                                     std::nullopt, "session-1", false, nullptr, hooks);
    // EXPECT is used because the ASSERT macros return without a value and do not compile in a
    // function that returns one. The condition in the message keeps error() from being called on a
    // successful result.
    EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error().to_string());
    return std::move(made).value();
  }

  std::string v1_path(const core::DataHash& h) { return "/v1/reconstructions/" + h.hex(); }
  std::string v2_path(const core::DataHash& h) { return "/v2/reconstructions/" + h.hex(); }
  // Counts back-offs, not attempts: a query tried three times leaves two entries.
  size_t slept() {
    std::lock_guard lock(mu_);
    return slept_.size();
  }

  HttpTestServer server_;
  runtime::VekContext ctx_;
  std::mutex mu_;
  // Guarded by mu_ in the hook and in slept(). It keeps growing for the whole test, so loops that
  // count per case clear it before the query.
  std::vector<std::chrono::nanoseconds> slept_;
};

// FileRange excludes its end while the HTTP header includes it, so the client has to subtract one:
// {100, 200} becomes bytes=100-199, and the single byte {0, 1} becomes bytes=0-0. Without a range
// the header must be absent, not empty.
TEST_F(RemoteClientTest, ReconstructionQuerySendsTheRangeAsAnInclusiveHeader) {
  struct Case {
    std::optional<api::FileRange> range;
    std::optional<std::string> header;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {api::FileRange{0, 1}, "bytes=0-0"},
      {api::FileRange{100, 200}, "bytes=100-199"},
  };
  auto client = make_client();
  const core::DataHash file = counting_hash(1);
  server_.route("GET", v2_path(file), [](const RecordedRequest&) {
    return Reply::with_status(200, json_of(v2_answer()));
  });
  for (const Case& c : cases) {
    auto got = client->get_reconstruction(file, c.range);
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    ASSERT_TRUE(got->has_value());
    // The first dereference opens the result and the second the optional inside it, which is why
    // both are asserted beforehand.
    EXPECT_EQ(**got, v2_answer());
    // Calls are made one after another, so the last recorded request belongs to the query just
    // finished.
    RecordedRequest sent = server_.requests().back();
    EXPECT_EQ(sent.header("Range"), c.header);
    // The count catches a header that is sent twice, which comparing a single value could miss.
    EXPECT_EQ(sent.header_count("Range"), c.header ? 1u : 0u);
    EXPECT_EQ(sent.header("X-Request-Id").has_value(), false);
  }
  EXPECT_EQ(client->reconstruction_api_version_in_use(), 2u);
  // With version 2 answering, automatic mode must not probe version 1 at all.
  EXPECT_EQ(server_.request_count(v1_path(file)), 0u);
}

TEST_F(RemoteClientTest, AutomaticModeFallsBackToVersionOneOnlyFor404And501) {
  struct Case {
    int v2_status;
    bool falls_back;
    size_t v2_requests;  // retryable statuses are tried 1 + 2 times
  };
  // A 503 is retried until three requests are spent and is then returned as the error, although
  // version 1 would have answered. Only 404 and 501 are read as "this route does not exist"; 403
  // and 400 end the call after one request.
  const Case cases[] = {{404, true, 1}, {501, true, 1}, {503, false, 3}, {403, false, 1},
                        {400, false, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.v2_status);
    // A server per case makes the request counts start from zero, so they can be compared
    // directly.
    HttpTestServer server;
    const core::DataHash file = counting_hash(2);
    server.route("GET", v2_path(file),
                 [&](const RecordedRequest&) { return Reply::with_status(c.v2_status); });
    server.route("GET", v1_path(file), [](const RecordedRequest&) {
      return Reply::with_status(200, json_of(v1_answer()));
    });
    auto client = make_client(std::nullopt, server.base_url());
    vek::testing::LogCapture log;

    auto got = client->get_reconstruction(file, api::FileRange{0, 10});
    EXPECT_EQ(server.request_count(v2_path(file)), c.v2_requests);
    if (!c.falls_back) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().status(), c.v2_status);
      EXPECT_EQ(server.request_count(v1_path(file)), 0u);
      // Zero means that no version has been learned; a failure that does not fall back must leave
      // it so.
      EXPECT_EQ(client->reconstruction_api_version_in_use(), 0u);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    ASSERT_TRUE(got->has_value());
    // The caller gets the version 2 record type even after a fallback: the offset and terms are
    // carried over and the version 1 fetch_info map arrives as vorbs.
    EXPECT_EQ((*got)->offset_into_first_range, 7u);
    EXPECT_EQ((*got)->terms, v1_answer().terms);
    // Each fetch info becomes one download with one range, in list order.
    EXPECT_THAT((*got)->vorbs.at(counting_hash(20)),
                ElementsAre(api::VorbMultiRangeFetch{"http://store/a1", {{{0, 2}, {0, 199}}}},
                            api::VorbMultiRangeFetch{"http://store/a2", {{{2, 4}, {200, 399}}}}));
    EXPECT_THAT((*got)->vorbs.at(counting_hash(30)),
                ElementsAre(api::VorbMultiRangeFetch{"http://store/b", {{{1, 2}, {10, 59}}}}));
    // The fallback request must repeat the caller's range; {0, 10} is sent as bytes=0-9 to version
    // 1 too.
    EXPECT_EQ(server.requests().back().header("Range"), "bytes=0-9");
    EXPECT_EQ(client->reconstruction_api_version_in_use(), 1u);

    // Later calls go to version 1 directly.
    ASSERT_TRUE(client->get_reconstruction(file, std::nullopt).ok());
    // Still the one request that met the missing route, while version 1 has now served both calls.
    EXPECT_EQ(server.request_count(v2_path(file)), 1u);
    EXPECT_EQ(server.request_count(v1_path(file)), 2u);
    // The log covers both queries, so a count of one also shows that the second call did not go
    // through the fallback again.
    size_t fallbacks = 0;
    for (const auto& line : log.lines()) {
      if (line.text.find("V2 reconstruction not available, falling back to V1") !=
          std::string::npos) {
        ++fallbacks;
        EXPECT_EQ(line.level, spdlog::level::info);
        EXPECT_THAT(line.text, HasSubstr("status=\"" + std::to_string(c.v2_status) + "\""));
      }
    }
    EXPECT_EQ(fallbacks, 1u);
  }
}

// The script gives version 2 a success and then a 404. Having learned version 2 does not pin the
// client to it: the 404 still leads to version 1, which replaces the remembered version.
TEST_F(RemoteClientTest, VersionTwoSuccessIsRememberedButLaterFailuresStillFallBack) {
  const core::DataHash file = counting_hash(3);
  server_.script("GET", v2_path(file),
                 {Reply::with_status(200, json_of(v2_answer())), Reply::with_status(404)});
  server_.route("GET", v1_path(file),
                [](const RecordedRequest&) { return Reply::with_status(200, json_of(v1_answer())); });
  auto client = make_client();
  ASSERT_TRUE(client->get_reconstruction(file, std::nullopt).ok());
  EXPECT_EQ(client->reconstruction_api_version_in_use(), 2u);
  auto second = client->get_reconstruction(file, std::nullopt);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ((*second)->terms, v1_answer().terms);
  EXPECT_EQ(client->reconstruction_api_version_in_use(), 1u);
}

// A version is remembered only once it has answered successfully. Here version 2 gives 404 and
// version 1 gives 401, so the caller sees the 401 and the remembered version stays 0.
TEST_F(RemoteClientTest, FailedFallbackReturnsTheVersionOneErrorAndLearnsNothing) {
  const core::DataHash file = counting_hash(4);
  server_.route("GET", v2_path(file), [](const RecordedRequest&) { return Reply::with_status(404); });
  server_.route("GET", v1_path(file), [](const RecordedRequest&) { return Reply::with_status(401); });
  auto client = make_client();
  auto got = client->get_reconstruction(file, std::nullopt);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().status(), 401);
  EXPECT_THAT(got.error().to_string(), HasSubstr("401"));
  EXPECT_EQ(client->reconstruction_api_version_in_use(), 0u);
  // The next call tries version 2 again.
  (void)client->get_reconstruction(file, std::nullopt);
  // One request for each of the two calls; a client that had settled on version 1 after the first
  // 404 would show only one.
  EXPECT_EQ(server_.request_count(v2_path(file)), 2u);
}

// A 416 means that the requested range starts past the end of the file. The client reports that as
// a successful result holding an empty optional, so callers must check both levels.
TEST_F(RemoteClientTest, RangeBeyondTheEndAnswersNothing) {
  const core::DataHash file = counting_hash(5);
  // Version 2 answers 416 directly; after a fallback, version 1's 416 counts as success too.
  server_.route("GET", v2_path(file), [](const RecordedRequest&) { return Reply::with_status(416); });
  auto client = make_client();
  auto got = client->get_reconstruction(file, api::FileRange{1000, 2000});
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_FALSE(got->has_value());
  EXPECT_EQ(server_.request_count(v2_path(file)), 1u);
  // No back-off was recorded, so the 416 was accepted at once and not treated as a transient
  // failure.
  EXPECT_EQ(slept(), 0u);

  HttpTestServer other;
  other.route("GET", v2_path(file), [](const RecordedRequest&) { return Reply::with_status(501); });
  other.route("GET", v1_path(file), [](const RecordedRequest&) { return Reply::with_status(416); });
  auto fallback = make_client(std::nullopt, other.base_url());
  auto none = fallback->get_reconstruction(file, api::FileRange{1000, 2000});
  ASSERT_TRUE(none.ok()) << none.error().to_string();
  EXPECT_FALSE(none->has_value());
  // Because the 416 counts as an answer, it is enough to make the client remember version 1.
  EXPECT_EQ(fallback->reconstruction_api_version_in_use(), 1u);
}

// A configured version switches off both the fallback and the learning. The version in use
// therefore stays 0 even after the pinned version 1 has answered successfully.
TEST_F(RemoteClientTest, ConfiguredVersionIsUsedAsGivenWithoutFallback) {
  const core::DataHash file = counting_hash(6);
  server_.route("GET", v2_path(file), [](const RecordedRequest&) { return Reply::with_status(404); });
  server_.route("GET", v1_path(file),
                [](const RecordedRequest&) { return Reply::with_status(200, json_of(v1_answer())); });

  auto two = make_client(2);
  auto failed = two->get_reconstruction(file, std::nullopt);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().status(), 404);
  // Version 1 has a working route at this point, so a zero count proves that the 404 did not
  // trigger a fallback.
  EXPECT_EQ(server_.request_count(v1_path(file)), 0u);
  EXPECT_EQ(two->reconstruction_api_version_in_use(), 0u);

  auto one = make_client(1);
  auto got = one->get_reconstruction(file, std::nullopt);
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_EQ((*got)->terms, v1_answer().terms);
  // The single version 2 request is the one the first client made; the client pinned to version 1
  // added none.
  EXPECT_EQ(server_.request_count(v2_path(file)), 1u);
  EXPECT_EQ(one->reconstruction_api_version_in_use(), 0u);

  // Zero is refused just like 3 and is not a spelling of automatic mode, which needs an unset
  // option. Creating the client still succeeds; the refusal comes from the query, before anything
  // is sent.
  for (std::uint32_t bad : {0u, 3u}) {
    size_t before = server_.requests().size();
    auto refused = make_client(bad)->get_reconstruction(file, std::nullopt);
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().is<ClientError::InternalError>());
    EXPECT_EQ(refused.error().to_string(),
              "Internal error: unsupported reconstruction API version: " + std::to_string(bad));
    EXPECT_EQ(server_.requests().size(), before);
  }
}

// The version is passed as text here, separately from the response type in the template argument.
// An unknown text must fail locally, as the empty request list confirms.
TEST_F(RemoteClientTest, ReconstructionImplRefusesAnUnknownVersionText) {
  auto got = make_client()->get_reconstruction_impl<api::QueryReconstructionResponse>(
      counting_hash(7), std::nullopt, "v3");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().to_string(), "Internal error: unsupported reconstruction API version: v3");
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(RemoteClientTest, TransientFailuresAreRetriedAndBadBodiesCountAsTransient) {
  // The attempts include the first try, so with two retries the largest possible value is 3.
  struct Case {
    std::vector<Reply> replies;
    bool ok;
    size_t attempts;
  };
  std::string good = json_of(v2_answer());
  // The second reply is valid JSON but lacks fields of the record, and the last one is no JSON at
  // all. Both arrive with status 200 and must still be retried like a 503. A single scripted reply
  // stands for all three attempts.
  const Case cases[] = {
      {{Reply::with_status(503), Reply::with_status(200, good)}, true, 2},
      {{Reply::with_status(200, "{\"terms\": []}"), Reply::with_status(200, good)}, true, 2},
      {{Reply::with_status(500)}, false, 3},
      {{Reply::with_status(200, "not json")}, false, 3},
  };
  for (const Case& c : cases) {
    HttpTestServer server;
    const core::DataHash file = counting_hash(8);
    server.script("GET", v2_path(file), c.replies);
    // Pinning version 2 keeps the fallback out of the picture, so each request belongs to the
    // retry loop.
    auto client = make_client(2, server.base_url());
    // The recorded back-offs are shared by all cases, so the count must restart here.
    slept_.clear();
    auto got = client->get_reconstruction(file, std::nullopt);
    EXPECT_EQ(got.ok(), c.ok);
    EXPECT_EQ(server.request_count(v2_path(file)), c.attempts);
    // A back-off lies between two attempts and none follows the last: 3 attempts give 2 waits, and
    // 2 attempts give 1.
    EXPECT_EQ(slept(), c.attempts - 1);
    if (!got.ok()) {
      // A status failure and an undecodable body end as the same kind of error once the retries
      // are used up.
      EXPECT_TRUE(got.error().is<ClientError::RequestError>()) << got.error().debug();
    }
  }
}

// The read time-out of the CAS client: a query the CAS never answers, or whose
// answer stalls, fails at the configured time-out and goes through the retry
// wrapper like any transient failure.
TEST_F(RemoteClientTest, StalledQueriesTimeOutAndAreRetried) {
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    bool ok;
    size_t attempts;
  };
  const std::string good = json_of(v2_answer());
  Reply silent = Reply::with_status(200, good);
  // Nothing arrives before the server's longest wait is over, so the client's own time-out has to
  // end the attempt.
  silent.delay = HttpTestServer::kMaxWait;
  Reply stalling = Reply::with_status(200, good);
  // Half of the body is sent and then nothing more. This checks that the time-out also covers
  // reading the body, not just the wait for the response to begin.
  stalling.stall_after = good.size() / 2;
  const Case cases[] = {
      {"unanswered once", {silent, Reply::with_status(200, good)}, true, 2},
      {"stalled once", {stalling, Reply::with_status(200, good)}, true, 2},
      {"never answered", {silent}, false, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpTestServer server;
    const core::DataHash file = counting_hash(8);
    server.script("GET", v2_path(file), c.replies);
    // Long enough for an answer that comes at once to come on a loaded machine, well short of
    // the server's longest wait.
    auto client = make_client(2, server.base_url(), config::Duration::from_millis(5000));
    slept_.clear();
    auto got = client->get_reconstruction(file, std::nullopt);
    EXPECT_EQ(got.ok(), c.ok);
    EXPECT_EQ(server.request_count(v2_path(file)), c.attempts);
    EXPECT_EQ(slept(), c.attempts - 1);
    if (!got.ok()) {
      // The 5000 ms in the message is the configured read time-out, which shows that the setting
      // reached the transport.
      EXPECT_EQ(got.error().to_string(),
                "Request middleware error: Operation timed out: no data received for 5000 ms");
    }
    // Ends the waits the server may still be holding before it is destroyed at the end of this
    // iteration.
    server.release_stalls();
  }
}

// The record is built from the terms alone. A term of 300 bytes over chunks 0 to 4 becomes the
// segment {hash, 0, 300, 0, 4}, in the order of the answer, and the verification and metadata
// parts stay empty.
TEST_F(RemoteClientTest, FileReconstructionInfoBuildsOneSegmentPerTerm) {
  const core::DataHash file = counting_hash(9);
  api::QueryReconstructionResponse answer = v1_answer();
  // This vorb has no entry in fetch_info, yet its term must still become a segment.
  answer.terms.push_back({{counting_hash(40)}, 7, {3, 9}});
  // Only the version 1 path is routed, so the record has to come from a version 1 answer even
  // though the client has no configured version.
  server_.route("GET", v1_path(file),
                [&](const RecordedRequest&) { return Reply::with_status(200, json_of(answer)); });
  auto got = make_client()->get_file_reconstruction_info(file);
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  ASSERT_TRUE(got->has_value());
  const auto& [info, shard] = **got;
  EXPECT_FALSE(shard.has_value());
  EXPECT_EQ(info.header.file_hash, file);
  EXPECT_EQ(info.header.file_flags, 0u);
  EXPECT_EQ(info.header.num_entries, 3u);
  EXPECT_THAT(info.segments,
              ElementsAre(core::FileDataSequenceEntry{counting_hash(20), 0, 300, 0, 4},
                          core::FileDataSequenceEntry{counting_hash(30), 0, 50, 1, 2},
                          core::FileDataSequenceEntry{counting_hash(40), 0, 7, 3, 9}));
  EXPECT_TRUE(info.verification.empty());
  EXPECT_FALSE(info.metadata_ext.has_value());
  // The record describes the whole file, so no range may be sent.
  EXPECT_EQ(server_.requests().back().header("Range"), std::nullopt);
}

// An unknown file is an error here and not an empty optional. The 404 keeps its status and the
// full request URL in the message, and it is not retried.
TEST_F(RemoteClientTest, FileReconstructionInfoOfAnUnknownFileIsTheServersError) {
  const core::DataHash file = counting_hash(11);
  server_.route("GET", v1_path(file), [](const RecordedRequest&) { return Reply::with_status(404); });
  auto got = make_client()->get_file_reconstruction_info(file);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().status(), 404);
  EXPECT_EQ(got.error().to_string(),
            "Request error: HTTP status client error (404 Not Found), domain: " +
                server_.base_url() + v1_path(file));
  EXPECT_EQ(server_.request_count(v1_path(file)), 1u);
}

// The query string repeats file_id for each entry of the input, keeping order and duplicates:
// files 1, 2, 1 give three parameters, not two. An empty list still sends a request, whose target
// ends in a bare question mark.
TEST_F(RemoteClientTest, BatchQueryNamesEveryFileInOrder) {
  api::BatchQueryReconstructionResponse answer;
  answer.files[counting_hash(1)] = {{{counting_hash(20)}, 300, {0, 4}}};
  answer.fetch_info = v1_answer().fetch_info;
  // The route is registered without a query string and serves all cases with the same answer, so
  // the cases differ only in the target they send.
  server_.route("GET", "/v1/reconstructions",
                [&](const RecordedRequest&) { return Reply::with_status(200, json_of(answer)); });
  auto client = make_client();

  struct Case {
    std::vector<core::DataHash> files;
    std::string target;
  };
  const std::string a = counting_hash(1).hex(), b = counting_hash(2).hex();
  const Case cases[] = {
      {{}, "/v1/reconstructions?"},
      {{counting_hash(1)}, "/v1/reconstructions?file_id=" + a},
      {{counting_hash(1), counting_hash(2), counting_hash(1)},
       "/v1/reconstructions?file_id=" + a + "&file_id=" + b + "&file_id=" + a},
  };
  for (const Case& c : cases) {
    auto got = client->batch_get_reconstruction(c.files);
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    EXPECT_EQ(*got, answer);  // unchanged, fetch infos in their version-1 form
    EXPECT_EQ(server_.requests().back().target, c.target);
  }
}

// The client appends its path to the endpoint without normalising it, so a trailing slash yields a
// path starting with two slashes. An endpoint that cannot be parsed does not stop the client from
// being created; each query then fails with a ParseError.
TEST_F(RemoteClientTest, EndpointIsUsedExactlyAsGiven) {
  const core::DataHash file = counting_hash(12);
  server_.route("GET", "/" + v2_path(file), [](const RecordedRequest&) {
    return Reply::with_status(200, json_of(v2_answer()));
  });
  auto slash = make_client(std::nullopt, server_.base_url() + "/");
  ASSERT_TRUE(slash->get_reconstruction(file, std::nullopt).ok());
  EXPECT_EQ(server_.requests().back().path, "//v2/reconstructions/" + file.hex());

  // The second endpoint has a scheme but never closes the bracket of its IPv6 address, so a check
  // of the prefix alone would let it through.
  for (std::string bad : {"not a url", "http://[::1"}) {
    size_t before = server_.requests().size();
    auto client = make_client(std::nullopt, bad);
    auto got = client->get_reconstruction(file, std::nullopt);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().is<ClientError::ParseError>()) << got.error().debug();
    EXPECT_FALSE(client->get_file_reconstruction_info(file).ok());
    EXPECT_FALSE(client->batch_get_reconstruction({file}).ok());
    // None of the three kinds of query may reach the server when the endpoint is unusable.
    EXPECT_EQ(server_.requests().size(), before);
  }
}

// A start and its completion carry the same call_id, and a later call has a larger one. The calls
// run one after another, so the two lists can be matched by position.
TEST_F(RemoteClientTest, CallsLogStartAndCompletionWithRisingCallIds) {
  const core::DataHash file = counting_hash(13);
  server_.route("GET", v2_path(file), [](const RecordedRequest&) {
    return Reply::with_status(200, json_of(v2_answer()));
  });
  auto client = make_client();
  vek::testing::LogCapture log;
  ASSERT_TRUE(client->get_reconstruction(file, api::FileRange{0, 10}).ok());
  ASSERT_TRUE(client->get_reconstruction(file, std::nullopt).ok());
  std::vector<std::string> starts, completions;
  for (const auto& line : log.texts(spdlog::level::debug)) {
    if (line.find("Starting get_reconstruction API call") != std::string::npos) {
      starts.push_back(line);
    }
    if (line.find("Completed get_reconstruction API call") != std::string::npos) {
      completions.push_back(line);
    }
  }
  ASSERT_EQ(starts.size(), 2u);
  ASSERT_EQ(completions.size(), 2u);
  EXPECT_THAT(starts[0], HasSubstr("file_id=\"" + file.hex() + "\""));
  EXPECT_THAT(starts[0], HasSubstr("api_version=\"v2\""));
  // The log shows the caller's range with its exclusive end, 10, and not the 9 that goes into the
  // header.
  EXPECT_THAT(starts[0], HasSubstr("Some(Range { start: 0, end: 10 })"));
  EXPECT_THAT(starts[1], HasSubstr("bytes_range=\"None\""));
  // The 9 is the length of the text call_id=" with its opening quote, so the number starts there
  // and runs to the next quote.
  auto call_id = [](const std::string& line) {
    auto at = line.find("call_id=\"") + 9;
    return std::stoull(line.substr(at, line.find('"', at) - at));
  };
  EXPECT_EQ(call_id(starts[0]), call_id(completions[0]));
  EXPECT_GT(call_id(starts[1]), call_id(starts[0]));
}

// Two clients with different session names but the same context and endpoint must return the very
// same controller objects, so that their transfers count against common limits. Uploads and
// downloads have separate controllers.
TEST_F(RemoteClientTest, PermitsComeFromControllersSharedByEveryClientOfTheEndpoint) {
  auto first = make_client();
  auto again = RemoteClient::create(ctx_, server_.base_url(), std::nullopt, "s2", false, nullptr);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(first->download_controller(), (*again)->download_controller());
  EXPECT_EQ(first->upload_controller(), (*again)->upload_controller());
  EXPECT_NE(first->download_controller(), first->upload_controller());

  auto permit = first->acquire_download_permit();
  ASSERT_TRUE(permit.ok());
  EXPECT_EQ(first->download_controller()->semaphore()->active_permits(), 1u);
  // Dropping the permit gives the slot back at once; the active count returns from 1 to 0.
  permit->reset();
  EXPECT_EQ(first->download_controller()->semaphore()->active_permits(), 0u);
  auto upload = first->acquire_upload_permit();
  ASSERT_TRUE(upload.ok());
  EXPECT_EQ(first->upload_controller()->semaphore()->active_permits(), 1u);
}

// Callers must be ready for a null telemetry pointer: a dry run, the configuration switch or a
// non-HTTP endpoint each suffice to leave it out. Creating the client succeeds in all four cases.
TEST_F(RemoteClientTest, TransferTelemetryExistsOnlyForLiveHttpEndpoints) {
  struct Case {
    const char* name;
    bool dry_run;
    bool enabled;
    std::string endpoint;
    bool expected;
  };
  const Case cases[] = {
      {"live http endpoint", false, true, server_.base_url(), true},
      {"dry run", true, true, server_.base_url(), false},
      {"telemetry switched off", false, false, server_.base_url(), false},
      {"endpoint that is no http URL", false, true, "ftp://127.0.0.1/cas", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::VekConfig config;
    config.telemetry.enabled = c.enabled;
    // The switch is part of the configuration, so each case needs a context of its own.
    runtime::VekContext ctx = testing::test_context(std::move(config));
    auto made = RemoteClient::create(ctx, c.endpoint, std::nullopt, "s", c.dry_run, nullptr);
    ASSERT_TRUE(made.ok()) << made.error().to_string();
    EXPECT_EQ((*made)->transfer_telemetry() != nullptr, c.expected);
  }
}

// The peak follows the number of permits held at the same time, not the number ever granted: two
// held together give 2, and a third taken after both were released leaves it there.
TEST_F(RemoteClientTest, PermitsRaiseTheTelemetrysPeakConcurrency) {
  auto client = make_client();
  std::shared_ptr<api::TransferTelemetry> telemetry = client->transfer_telemetry();
  ASSERT_NE(telemetry, nullptr);
  EXPECT_EQ(telemetry->peak_concurrency(), 0u);

  auto one = client->acquire_download_permit();
  auto two = client->acquire_download_permit();
  ASSERT_TRUE(one.ok() && two.ok());
  EXPECT_EQ(telemetry->peak_concurrency(), 2u);
  // Both must be released before the third is taken, otherwise three would be active and the peak
  // would rise.
  one->reset();
  two->reset();
  // A later, lower count never lowers the peak.
  auto three = client->acquire_download_permit();
  ASSERT_TRUE(three.ok());
  EXPECT_EQ(telemetry->peak_concurrency(), 2u);
  three->reset();

  // An upload permit held alone makes one active transfer, which is below the earlier peak of 2.
  auto up = client->acquire_upload_permit();
  ASSERT_TRUE(up.ok());
  EXPECT_EQ(telemetry->peak_concurrency(), 2u);
}

}  // namespace
}  // namespace vek::client
