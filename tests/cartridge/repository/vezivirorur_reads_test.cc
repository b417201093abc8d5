// The model hub's metadata reads and remote probe, against a local server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cartridge/refine/remote_refine.h"
#include "cartridge/repository/fake_hub.h"
#include "cartridge/repository/vezivirorur/remote_file_resolution.h"
#include "cartridge/repository/vezivirorur/vezivirorur_repository.h"
#include "cartridge/repository/vezivirorur/vo_documents.h"
#include "common/thread_annotations.h"
#include "support/captured_diagnostics.h"
#include "support/eventually.h"
#include "support/gguf_writer.h"
#include "support/http_test_server.h"
#include "support/latch.h"
#include "support/raw_http_responder.h"
#include "support/recording_log.h"
#include "support/scoped_env.h"

namespace cartridge {
namespace {

using namespace std::chrono_literals;
using fake_hub::kNoToken;
using test_support::HttpTestServer;
using test_support::Reply;
using test_support::ScopedEnv;

// Held as an optional so that it goes straight into the token parameter, as kNoToken does. A
// request sent with it carries the header "Bearer tok-A", which several tests below look for.
const std::optional<std::string> kToken = "tok-A";

constexpr char kGatedText[] =
    "'o/m' is not on Vezivir Orur, or is private or gated: without a token Vezivir Orur answers "
    "both the same way (401). Check the name; if it is right, pass a token in the cap's vo_token "
    "argument.";

// The three siblings differ on purpose: the first has a size and no lfs record, the second has
// both, and the third has neither. The listing tests rely on the missing size coming out as none,
// not as 0.
constexpr char kGgufModelInfo[] = R"({"modelId":"o/m","sha":"abc123","tags":["gguf"],"downloads":7,
  "siblings":[{"rfilename":"config.json","size":20},{"rfilename":"m-Q4_K_M.gguf","size":4096,
  "lfs":{"sha256":"ABCDEF","oid":"x"}},{"rfilename":"README.md"}]})";

// A steady clock that moves only when told.
struct FakeClock {
  // The count is shared because clock() is copied into several caches: every copy reads the same
  // seconds, so one advance() ages them together. It is atomic because reads may ask the time on
  // other threads while the test moves it.
  std::shared_ptr<std::atomic<int64_t>> seconds = std::make_shared<std::atomic<int64_t>>(1000);
  TtlSingleFlight<int>::Clock clock() const {
    // The function holds the shared count itself and not the FakeClock, so it stays valid wherever
    // it is copied and however long it is kept.
    return
        [s = seconds] { return std::chrono::steady_clock::time_point(std::chrono::seconds(*s)); };
  }
  void advance(std::chrono::seconds by) { *seconds += by.count(); }
};

// Caches of the test's own, aged by a FakeClock, so no test sees another's answers.
struct ClockedCaches {
  // This has to stay the first member. Members are initialised in the order they are declared, and
  // the caches below call clock.clock() while they are being built.
  FakeClock clock;
  TtlSingleFlight<VoModelInfo> info{kRozCacheTtl, clock.clock()};
  TtlSingleFlight<std::optional<std::string>> config_type{kRozCacheTtl, clock.clock()};
  TtlSingleFlight<std::optional<std::string>> text{kRozCacheTtl, clock.clock()};
  TtlSingleFlight<uint64_t> size{kRozCacheTtl, clock.clock()};
  // This one has no lifetime and no clock: it joins callers of a read that is under way, and keeps
  // nothing once the read has ended.
  SingleFlight<RangeBytes> ranges;
  // The pointers refer to this object's own members, so it must outlive the reads of a repository
  // that was given them. Tests that make a fresh set therefore declare it before the repository,
  // which is then destroyed first.
  RozCaches caches() { return {&info, &config_type, &text, &size, &ranges}; }
};

// Each test gets its own policy, server and caches. The policy is held by shared pointer, so a
// test can change it after a repository was made and the repository's next read goes by the new
// value.
class VezivirOrurReadsTest : public ::testing::Test {
 protected:
  std::shared_ptr<trevik::LivePolicy> live = std::make_shared<trevik::LivePolicy>();
  HttpTestServer server;
  ClockedCaches own;
  // The retry loop's log lines; reads on several threads write them at once.
  std::mutex retry_mu;
  std::vector<std::string> retry_lines GUARDED_BY(retry_mu);

  // Reads would be judged by whatever a new LivePolicy starts with, so outside access is allowed
  // here. Tests of refusals switch to Offline part of the way through.
  void SetUp() override { live->set(trevik::NetworkPolicy::Full); }

  // Makes a repository that talks to `base`, or to the fixture's server when none is given. The
  // hooks it installs capture the fixture, so the repository must not outlive the test.
  std::unique_ptr<VezivirOrurRepository> make(std::optional<std::string> base = std::nullopt) {
    // The variable is set only until this function returns, so it has to be in place before
    // create() runs. Setting it later would leave the repository with another endpoint.
    ScopedEnv endpoint("VO_ENDPOINT", base ? *base : server.base_url());
    // The first hook takes the place of the wait before a retry: it returns true at once, so the
    // retries go on without any time passing. The second returns its bound unchanged, which takes
    // chance out of the result.
    net_retry::RetryHooks hooks{[](std::chrono::milliseconds, std::stop_token) { return true; },
                                [](uint64_t max) { return max; },
                                [this](std::string_view line) {
                                  std::lock_guard lock(retry_mu);
                                  retry_lines.emplace_back(line);
                                }};
    auto repo = std::make_unique<VezivirOrurRepository>(
        VezivirOrurRepository::create(trevik::NetworkAccess(live), hooks));
    // Without this the reads would not use the caches whose clock and flights the tests control. A
    // test that runs a table of cases calls use_caches again with a set of its own, before the
    // first read.
    repo->use_caches(own.caches());
    return repo;
  }

  // Scripting a path again replaces what it answered before. The single reply given here serves
  // every request for the path, however many come, so a repeated read gets the same document.
  void serve_info(std::string body, int status = 200) {
    server.script("GET", "/api/models/o/m", {Reply::with_status(status, std::move(body))});
  }
};

TEST(VoDocumentsTest, ModelInformationDocuments) {
  // The cases split between fields that may be absent or null, and faults that must fail the whole
  // document. Unknown members such as "x" are passed over. The large count is 2 to the power 64,
  // one more than an unsigned 64-bit integer can hold.
  struct Case {
    const char* label;
    std::string text;
    std::optional<std::string> error;  // start of the error text; none for success
  } cases[] = {
      {"full", kGgufModelInfo, std::nullopt},
      {"only the id, nulls for the rest",
       R"({"modelId":"o/m","sha":null,"siblings":null,"config":{"model_type":null},"x":[1]})",
       std::nullopt},
      {"id missing", R"({"sha":"a"})", "missing field `modelId`"},
      {"id twice", R"({"modelId":"a","modelId":"b"})", "duplicate field `modelId`"},
      {"negative size", R"({"modelId":"a","siblings":[{"rfilename":"f","size":-1}]})",
       "invalid value: integer `-1`"},
      {"fractional count", R"({"modelId":"a","likes":1.5})", "invalid type"},
      {"size beyond 64 bits", R"({"modelId":"a","downloads":18446744073709551616})", ""},
      {"tags not strings", R"({"modelId":"a","tags":[1]})", "invalid type: integer `1`"},
      {"trailing text", R"({"modelId":"a"} x)", "trailing characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto info = parse_vo_model_info(c.text);
    if (!c.error) {
      EXPECT_TRUE(info.ok()) << info.error().to_string();
      continue;
    }
    ASSERT_FALSE(info.ok());
    // rfind with position 0 can match only at the start, so this is a prefix test. The empty
    // prefix of the 64-bit case matches whatever the text is: that case asks only for a failure
    // that has a position.
    EXPECT_EQ(info.error().to_string().rfind(*c.error, 0), 0u) << info.error().to_string();
    // Each failure must say on which line it arose; 0 would mean that no position was recorded.
    EXPECT_NE(info.error().line, 0u);
  }

  auto full = parse_vo_model_info(kGgufModelInfo);
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->model_id, "o/m");
  EXPECT_EQ(full->sha, "abc123");
  EXPECT_EQ(full->downloads, 7u);
  ASSERT_TRUE(full->siblings);
  ASSERT_EQ(full->siblings->size(), 3u);
  EXPECT_EQ((*full->siblings)[1].size, 4096u);
  // README.md is listed without a size. It must be none, since 0 would claim an empty file.
  EXPECT_EQ((*full->siblings)[2].size, std::nullopt);
}

TEST(VoDocumentsTest, Sha256MapFromSiblings) {
  auto file = [](std::string name, std::optional<std::string> sha, std::optional<std::string> oid,
                 bool lfs = true) {
    VoModelFile f;
    f.rfilename = std::move(name);
    // With `lfs` false the record is left out entirely, and the given sha with it. That is how
    // file "e" comes to have no checksum although the call passes "x".
    if (lfs) f.lfs = VoLfsInfo{std::move(sha), std::move(oid)};
    return f;
  };
  // The order counts: the second "a" must come after the first for its checksum to replace "abcd".
  // In "b" the prefix is compared before the text is lower-cased, so "SHA256:ABCD" does not match
  // it and becomes "sha256:abcd" whole. In "f" the six characters are fewer than the seven of the
  // prefix, and nothing is cut.
  std::vector<VoModelFile> files = {
      file("a", "sha256:ABCD", "ignored"),     // prefix dropped, lower-cased
      file("b", "SHA256:ABCD", std::nullopt),  // upper-case prefix kept
      file("c", std::nullopt, "sha256:0F0F"),  // oid when no sha256
      file("d", std::nullopt, std::nullopt),   // neither: left out
      file("e", "x", std::nullopt, false),     // no lfs record: left out
      file("f", "sha256", std::nullopt),       // shorter than the prefix: kept
      file("a", "1111", std::nullopt),         // a later duplicate wins
  };
  std::map<std::string, std::string> expected = {
      {"a", "1111"}, {"b", "sha256:abcd"}, {"c", "0f0f"}, {"f", "sha256"}};
  EXPECT_EQ(sha256_map_from_siblings(files), expected);
}

TEST_F(VezivirOrurReadsTest, ModelInformationAnswersAndErrors) {
  // Longer than the 200 bytes of a body that the error text quotes, so the quotation must be cut
  // and marked with "...". The case of 150 bytes is quoted whole and has no mark.
  const std::string long_body(300, 'x');
  // The two bytes of the accented letter are the 200th and the 201st. A cut after 200 bytes would
  // leave half a character, so the preview has to step back and end after the 199 letters before
  // it.
  std::string utf8_body = std::string(199, 'a') + "\xC3\xA9" + std::string(100, 'b');
  // A status of 200 does not by itself mean success. A body that is a list is reported as an
  // unknown model, one with an error or a message becomes a repository error, and one that does
  // not parse is quoted in a serialization error.
  struct Case {
    const char* label;
    std::vector<Reply> replies;
    std::optional<std::string> token;
    std::string error;  // empty: success
  } cases[] = {
      {"404", {Reply::with_status(404)}, kNoToken, "Model 'o/m' not found in repository"},
      {"401 without a token", {Reply::with_status(401)}, kNoToken, kGatedText},
      {"401 with a token",
       {Reply::with_status(401)},
       kToken,
       "Authentication required for 'o/m': VezivirOrur rejected the supplied token (401 "
       "Unauthorized). The token may be invalid, expired, or lack access to this resource."},
      {"503 after the retries",
       {Reply::with_status(503)},
       kNoToken,
       "Network error: VezivirOrur server error (503 Service Unavailable). Try again later"},
      {"429 with Retry-After 17",
       {Reply::with_status(429).header("Retry-After", "17")},
       kNoToken,
       "Network error: Rate limited by VezivirOrur API. Try again in 17 seconds"},
      {"429 with a date",
       {Reply::with_status(429).header("Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT")},
       kNoToken,
       "Network error: Rate limited by VezivirOrur API. Try again in 60 seconds"},
      {"500 after the retries",
       {Reply::with_status(500)},
       kNoToken,
       "Network error: HTTP 500 Internal Server Error when fetching model info"},
      {"418",
       {Reply::with_status(418)},
       kNoToken,
       "Network error: HTTP 418 I'm a teapot when fetching model info"},
      {"search listing",
       {Reply::with_status(200, "  [ {\"modelId\":\"o/m\"} ]")},
       kNoToken,
       "Model 'o/m' not found in repository"},
      {"error document, string error",
       {Reply::with_status(200, R"({"error":"Repo disabled"})")},
       kNoToken,
       "Repository error: VezivirOrur API error: Repo disabled"},
      {"error document, object error",
       {Reply::with_status(200, R"({"error":{"code":7,"a":"b"}})")},
       kNoToken,
       R"(Repository error: VezivirOrur API error: API error: {"a":"b","code":7})"},
      {"error document, message wins",
       {Reply::with_status(200, R"({"error":"e","message":"the message"})")},
       kNoToken,
       "Repository error: VezivirOrur API error: the message"},
      {"300 bytes of garbage",
       {Reply::with_status(200, long_body)},
       kNoToken,
       "Serialization error: Failed to parse model info: expected value at line 1 column 1. "
       "Response: " +
           std::string(200, 'x') + "..."},
      {"150 bytes of garbage",
       {Reply::with_status(200, std::string(150, 'x'))},
       kNoToken,
       "Serialization error: Failed to parse model info: expected value at line 1 column 1. "
       "Response: " +
           std::string(150, 'x')},
      {"preview cut before a split character",
       {Reply::with_status(200, utf8_body)},
       kNoToken,
       "Serialization error: Failed to parse model info: expected value at line 1 column 1. "
       "Response: " +
           std::string(199, 'a') + "..."},
      {"429 then success",
       {Reply::with_status(429), Reply::with_status(200, kGgufModelInfo)},
       kNoToken,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The cases all read the same name, mostly with the same token. Each needs empty caches so
    // that its result comes from its own replies and not from an earlier case.
    ClockedCaches fresh;
    // Where a case has one reply, every attempt of the retry loop gets it. Where it has two, they
    // are given in turn, so the last case sees 429 first and succeeds on its retry.
    server.script("GET", "/api/models/o/m", c.replies);
    auto repo = make();
    repo->use_caches(fresh.caches());
    auto info = repo->fetch_model_info("o/m", c.token);
    if (c.error.empty()) {
      ASSERT_TRUE(info.ok()) << info.error().to_string();
      EXPECT_EQ(info->model_id, "o/m");
    } else {
      ASSERT_FALSE(info.ok());
      // The whole text is compared, not just its start, so a change of wording in any of these
      // errors must be made here as well.
      EXPECT_EQ(info.error().to_string(), c.error);
    }
  }
  auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  // The target includes the query, while scripts and request counts go by the path alone. This is
  // the check that the read asks for the file sizes and checksums through blobs=true.
  EXPECT_EQ(requests.back().target, "/api/models/o/m?blobs=true");
}

// Metadata reads are bounded by the hub's read time-out: a hub that never
// answers is retried and then a network error, a body that stalls or trickles
// below the low-speed limit fails the read; all of them retryable, and the
// read succeeds once the hub answers again.
TEST_F(VezivirOrurReadsTest, ModelInformationFromAFaultyHubEndsAtTheReadTimeout) {
  struct Case {
    const char* label;
    std::function<void(Reply&)> fault;
    std::string error;
    // A hub that sends nothing is asked four times, the first attempt and three retries. Once an
    // answer has begun, a failure in its body ends the read, so those cases send one request.
    size_t requests;
  };
  const Case cases[] = {
      {"never answers", [](Reply& r) { r.delay = HttpTestServer::kMaxWait; },
       "Network error: Failed to fetch model info: Operation timed out: no data received for "
       "300 ms",
       4},
      // Whatever came before it, a server that stops sending has stalled.
      {"stalls half-way through the body", [](Reply& r) { r.stall_after = r.body.size() / 2; },
       "Network error: Failed to read response: Operation timed out: no data received for 300 ms",
       1},
      {"trickles the body",
       [](Reply& r) {
         // The gaps of 20 ms are far shorter than the time-out of 300 ms, so this body does not
         // count as stalled. Only the limit on how much must arrive within that time can end the
         // read.
         r.trickle_after = 0;
         r.trickle_every = 20ms;
       },
       "Network error: Failed to read response: Operation too slow: less than 307 bytes moved "
       "in 300 ms",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ClockedCaches fresh;
    // The document itself is good. Only its delivery is spoilt, so the error can come from nothing
    // but the timing.
    Reply faulty = Reply::with_status(200, kGgufModelInfo);
    c.fault(faulty);
    server.script("GET", "/api/models/o/m", {faulty});
    auto repo = make();
    repo->use_caches(fresh.caches());
    repo->use_read_timeout(300ms);
    // The server lives through all the cases and goes on counting, and each case ends with one
    // good read. The number of attempts is therefore a difference, not a total.
    const size_t before = server.request_count("/api/models/o/m");
    auto info = repo->fetch_model_info("o/m", kNoToken);
    ASSERT_FALSE(info.ok());
    EXPECT_EQ(info.error().to_string().rfind(c.error, 0), 0u) << info.error().to_string();
    // Together with the prefix above, this shows that the text names the time-out the test set,
    // and that nothing follows it.
    EXPECT_TRUE(info.error().to_string().ends_with(" 300 ms")) << info.error().to_string();
    EXPECT_TRUE(info.error().is_retryable());
    EXPECT_EQ(server.request_count("/api/models/o/m") - before, c.requests);

    // The held replies are let go before the path is scripted anew. The same repository with the
    // same caches then has to succeed, which shows that the failed read left nothing behind. The
    // usual time-out is restored first, so that the good read does not depend on the short one.
    server.release_stalls();
    serve_info(kGgufModelInfo);
    repo->use_read_timeout(kRozReadTimeout);
    auto recovered = repo->fetch_model_info("o/m", kNoToken);
    ASSERT_TRUE(recovered.ok()) << recovered.error().to_string();
    EXPECT_EQ(recovered->model_id, "o/m");
  }
}

TEST_F(VezivirOrurReadsTest, HubRequestsCarryTheReadTimeout) {
  // The request is built and inspected but not sent, so the host in its address need not exist.
  auto repo = make();
  EXPECT_EQ(repo->authed_request_with_client(repo->client(), "GET", "http://h/x", kNoToken)
                .request.read_timeout(),
            kRozReadTimeout);
  // A metadata read must give up sooner than a download does: these are small answers that someone
  // waits for, and the longer stall limit belongs to the transfers.
  EXPECT_LT(kRozReadTimeout, std::chrono::seconds(DownloadConfig{}.stall_timeout_secs));
}

TEST_F(VezivirOrurReadsTest, ModelInformationIsCachedPerTokenForItsLifetime) {
  serve_info(kGgufModelInfo);
  auto repo = make();
  ASSERT_TRUE(repo->fetch_model_info("o/m", kNoToken).ok());
  // The clock starts at 1000, so the anonymous answer is stored at 1000 and read again at 1299,
  // still within its 300 seconds. The step of one second further down brings it to 1300, where it
  // no longer counts as fresh.
  own.clock.advance(299s);
  ASSERT_TRUE(repo->fetch_model_info("o/m", kNoToken).ok());
  EXPECT_EQ(server.request_count("/api/models/o/m"), 1u);

  // Another token never sees the anonymous answer.
  ASSERT_TRUE(repo->fetch_model_info("o/m", kToken).ok());
  EXPECT_EQ(server.request_count("/api/models/o/m"), 2u);
  EXPECT_EQ(server.requests().back().header("authorization"), "Bearer tok-A");

  // At 300 seconds the anonymous answer is stale and fetched again.
  own.clock.advance(1s);
  ASSERT_TRUE(repo->fetch_model_info("o/m", kNoToken).ok());
  EXPECT_EQ(server.request_count("/api/models/o/m"), 3u);

  // A cached answer is served even when the policy now forbids outside access.
  live->set(trevik::NetworkPolicy::Offline);
  // This answer was fetched anew at 1300 and the clock has not moved since. The cache must be
  // asked before the policy; in the other order this read would be refused.
  EXPECT_TRUE(repo->fetch_model_info("o/m", kNoToken).ok());
  auto refused = repo->fetch_model_info("o/other", kNoToken);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().is<VantorelError::PolicyRefused>());
  // The refusal has to come before anything is sent, so the server must not have seen the other
  // name at all.
  EXPECT_EQ(server.request_count("/api/models/o/other"), 0u);
}

TEST_F(VezivirOrurReadsTest, ErrorsAreNotCached) {
  // The replies are given in turn. The first read fails with the 404, so a 404 is not retried: a
  // second attempt would have taken the good reply. The clock stands still, so the second request
  // shows that the error was not kept.
  server.script("GET", "/api/models/o/m",
                {Reply::with_status(404), Reply::with_status(200, kGgufModelInfo)});
  auto repo = make();
  EXPECT_FALSE(repo->fetch_model_info("o/m", kNoToken).ok());
  EXPECT_TRUE(repo->fetch_model_info("o/m", kNoToken).ok());
  EXPECT_EQ(server.request_count("/api/models/o/m"), 2u);
}

// A read that got no answer on any attempt says the hub could not be reached,
// so that a caller with many reads to make can stop asking; one the hub
// answered, even with an error, does not. A read stopped by its caller says
// so, and sends nothing.
TEST_F(VezivirOrurReadsTest, AReadTellsAHubThatCouldNotBeReachedFromOneThatAnswered) {
  test_support::RefusedPort refused;
  // An empty step takes the connection and closes it without sending a byte. It serves every
  // connection made, so each attempt of the read meets the same end.
  test_support::RawHttpResponder closing({test_support::RawStep{}});
  Reply silent = Reply::with_status(200, kGgufModelInfo);
  silent.delay = HttpTestServer::kMaxWait;
  // A second server is needed because the fixture's own one answers the same path with the silent
  // reply in this test.
  test_support::HttpTestServer busy;
  busy.script("GET", "/api/models/o/m", {Reply::with_status(503)});
  struct Case {
    const char* label;
    std::string endpoint;
    bool stopped_before;
    // At most one of this and `stopped` is true. The stopped case uses the refusing port on
    // purpose: the result must be reported as a stop, and not as a hub out of reach, although a
    // connection would have failed.
    bool unreachable;
    bool stopped;
    std::string error_start;
  };
  const Case cases[] = {
      {"connection refused", refused.base_url(), false, true, false,
       "Network error: Failed to fetch model info: Failed to connect to 127.0.0.1"},
      {"closed before any answer", closing.base_url(), false, true, false,
       "Network error: Failed to fetch model info: "},
      {"no answer within the read time-out", server.base_url(), false, true, false,
       "Network error: Failed to fetch model info: Operation timed out"},
      {"503 on every attempt", busy.base_url(), false, false, false,
       "Network error: VezivirOrur server error (503 Service Unavailable)"},
      {"stopped before it began", refused.base_url(), true, false, true,
       "Network error: Failed to fetch model info: request cancelled"},
  };
  server.script("GET", "/api/models/o/m", {silent});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ClockedCaches fresh;
    auto repo = make(c.endpoint);
    repo->use_caches(fresh.caches());
    // This matters for the silent hub, whose four attempts each wait the full time. The default
    // would make the case far slower.
    repo->use_read_timeout(300ms);
    std::stop_source stop;
    if (c.stopped_before) stop.request_stop();
    const size_t before = closing.connections();
    auto info = repo->fetch_model_info("o/m", kNoToken, stop.get_token());
    ASSERT_FALSE(info.ok());
    EXPECT_EQ(info.error().to_string().rfind(c.error_start, 0), 0u) << info.error().to_string();
    EXPECT_EQ(info.error().is_hub_unreachable(), c.unreachable);
    EXPECT_EQ(info.error().is_stopped_read(), c.stopped);
    if (c.endpoint == closing.base_url()) {
      // All four attempts must open a connection of their own: a hub counts as out of reach only
      // after the last of them failed.
      EXPECT_EQ(closing.connections() - before, 4u);
    }
  }
  // Lets go of the replies that are still held back by their long delay, so that they do not
  // outlast the reads that gave up on them.
  server.release_stalls();
}

// The connections `responder` has taken, with every one made before this call
// accepted: the call makes one of its own, which the responder serves after
// every connection queued before it, and counts it.
size_t connections_taken(const test_support::RawHttpResponder& responder) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(responder.port());
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // A complete request head, ending in the empty line, so that the responder has a whole request
  // to serve and does not wait for more.
  const std::string head = "GET /probe HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // MSG_NOSIGNAL makes a connection closed by the other side an error result here, instead of a
  // signal that would end the test process.
  EXPECT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  // The responder closes the probe's connection once it has served it.
  pollfd p{fd, POLLIN, 0};
  char byte;
  // A result of 0 from recv is an orderly close. The helper therefore suits only responders whose
  // step sends nothing: a single byte of an answer would make it report a failure. The wait is
  // bounded at a minute so that a stuck responder cannot hang the test.
  const bool closed = ::poll(&p, 1, 60'000) == 1 && ::recv(fd, &byte, 1, 0) == 0;
  ::close(fd);
  EXPECT_TRUE(closed) << "the responder never served the probe";
  return responder.connections();
}

// A read its caller stops makes no attempt after the stop: not when the stop
// came before the read began, nor when it came between two attempts, as the
// wait before a retry ended. The read ends with the stop.
TEST_F(VezivirOrurReadsTest, AStoppedReadConnectsNoMore) {
  test_support::RawHttpResponder closing({test_support::RawStep{}});
  struct Case {
    const char* label;
    bool stopped_before;
    // The connections made by the read itself, without the ones that the two counts add.
    size_t connections;
  };
  const Case cases[] = {
      {"stopped before it began", true, 0},
      {"stopped between its first and second attempts", false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::stop_source stop;
    if (c.stopped_before) stop.request_stop();
    const size_t before = connections_taken(closing);
    // Declared outside the block below so that the result can be examined after the caches, and
    // with them the read's thread, are gone. From then on no late attempt can be made.
    std::optional<common::Result<VoModelInfo, VantorelError>> info;
    // Whether the read's own token was stopped once its caller's stop returned.
    std::optional<bool> read_stopped;
    {
      // Its caches wait for the read's own thread when they go.
      ClockedCaches fresh;
      // This hook runs between the first attempt and the second, and stops the caller from there.
      // It still returns true, which means go on, so the retry loop has to notice the stop by
      // itself and not from the hook's answer.
      net_retry::RetryHooks hooks{[&](std::chrono::milliseconds, std::stop_token read_stop) {
                                    stop.request_stop();
                                    // Stopping a source runs its callbacks before request_stop
                                    // returns. If the read's own token hangs on the caller's, it
                                    // must already be stopped on this line.
                                    read_stopped = read_stop.stop_requested();
                                    return true;
                                  },
                                  [](uint64_t max) { return max; }, [](std::string_view) {}};
      // The repository is made here and not with make(), because the test needs its own hook for
      // the wait.
      ScopedEnv endpoint("VO_ENDPOINT", closing.base_url());
      VezivirOrurRepository repo =
          VezivirOrurRepository::create(trevik::NetworkAccess(live), hooks);
      repo.use_caches(fresh.caches());
      info.emplace(repo.fetch_model_info("o/m", kNoToken, stop.get_token()));
    }
    ASSERT_FALSE(info->ok());
    EXPECT_TRUE(info->error().is_stopped_read()) << info->error().to_string();
    if (!c.stopped_before) {
      ASSERT_TRUE(read_stopped.has_value()) << "the read made no second attempt to stop before";
      EXPECT_TRUE(*read_stopped) << "the read could go on after its caller's stop returned";
    }
    // The read's, and the second count's own.
    EXPECT_EQ(connections_taken(closing) - before, c.connections + 1);
  }
}

TEST_F(VezivirOrurReadsTest, ConcurrentReadersShareOneRequest) {
  Reply slow = Reply::with_status(200, kGgufModelInfo);
  // The delay gives the other threads time to arrive while the first request is still open. One
  // that comes later finds the answer in the cache, so the count of one request holds either way.
  slow.delay = 300ms;
  server.script("GET", "/api/models/o/m", {slow});
  server.script("GET", "/o/m/resolve/main/tokenizer_config.json", {[] {
                  Reply r = Reply::with_status(200, "{}");
                  r.delay = 300ms;
                  return r;
                }()});
  auto repo = make();
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (repo->fetch_model_info("o/m", kNoToken).ok()) ++ok;
      auto t = repo->fetch_text("o/m", "tokenizer_config.json", kNoToken);
      if (t.ok() && *t == "{}") ++ok;
    });
  }
  for (std::thread& t : threads) t.join();
  // Eight threads with two good reads each make 16.
  EXPECT_EQ(ok.load(), 16);
  EXPECT_EQ(server.request_count("/api/models/o/m"), 1u);
  EXPECT_EQ(server.request_count("/o/m/resolve/main/tokenizer_config.json"), 1u);
}

TEST_F(VezivirOrurReadsTest, ModelTypeFromTheConfiguration) {
  struct Case {
    const char* label;
    Reply reply;
    // There are three outcomes to tell apart: a type, none, and an error. A configuration that is
    // readable but names no type as a string gives none, as does a missing one, while a refusal, a
    // server error or text that is not JSON is an error. For errors only the start of the text is
    // compared.
    common::Result<std::optional<std::string>, std::string> expected;
  } cases[] = {
      {"a string", Reply::with_status(200, R"({"model_type":"llama","x":1})"),
       std::optional<std::string>("llama")},
      {"a number", Reply::with_status(200, R"({"model_type":3})"), std::optional<std::string>()},
      {"null", Reply::with_status(200, R"({"model_type":null})"), std::optional<std::string>()},
      {"an array", Reply::with_status(200, R"(["model_type"])"), std::optional<std::string>()},
      {"404", Reply::with_status(404), std::optional<std::string>()},
      {"403 without a token", Reply::with_status(403),
       common::err(
           std::string("Access forbidden for 'o/m': VezivirOrur returned 403 Forbidden. "))},
      {"500", Reply::with_status(500),
       common::err(std::string(
           "Network error: HTTP 500 Internal Server Error when fetching config.json for o/m"))},
      {"not JSON", Reply::with_status(200, "{model_type"),
       common::err(std::string("Serialization error: Malformed config.json for o/m: "))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ClockedCaches fresh;
    server.script("GET", "/o/m/resolve/main/config.json", {c.reply});
    auto repo = make();
    repo->use_caches(fresh.caches());
    auto got = repo->fetch_model_type_from_config("o/m", kNoToken);
    if (c.expected.ok()) {
      ASSERT_TRUE(got.ok()) << got.error().to_string();
      EXPECT_EQ(*got, c.expected.value());
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().to_string().rfind(c.expected.error(), 0), 0u)
          << got.error().to_string();
    }
  }

  // A missing configuration is an answer too: the second read sends nothing.
  server.script("GET", "/o/m/resolve/main/config.json", {Reply::with_status(404)});
  // The cases above put their own caches in place before reading, so the fixture's are still empty
  // here and the first read does reach the server.
  auto repo = make();
  // The cases above asked for the same path, so the count does not start at 0.
  const size_t before = server.request_count("/o/m/resolve/main/config.json");
  EXPECT_EQ(repo->fetch_model_type_from_config("o/m", kNoToken).value(), std::nullopt);
  EXPECT_EQ(repo->fetch_model_type_from_config("o/m", kNoToken).value(), std::nullopt);
  EXPECT_EQ(server.request_count("/o/m/resolve/main/config.json"), before + 1);
}

TEST_F(VezivirOrurReadsTest, FileListing) {
  serve_info(kGgufModelInfo);
  // An empty list and a missing one are different answers: the first is a repository without
  // files, the second is an error, since nothing was said about its files.
  server.script("GET", "/api/models/o/empty",
                {Reply::with_status(200, R"({"modelId":"o/empty","siblings":[]})")});
  server.script("GET", "/api/models/o/none", {Reply::with_status(200, R"({"modelId":"o/none"})")});
  auto repo = make();

  auto files = repo->list_files("o/m", kNoToken);
  ASSERT_TRUE(files.ok()) << files.error().to_string();
  // The entries keep the order of the document, and a file listed without a size is kept with
  // none.
  std::vector<RemoteFileEntry> expected = {
      {"config.json", 20}, {"m-Q4_K_M.gguf", 4096}, {"README.md", std::nullopt}};
  EXPECT_EQ(*files, expected);

  auto empty = repo->list_files("o/empty", kNoToken);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  auto none = repo->list_files("o/none", kNoToken);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().to_string(),
            "Repository error: VezivirOrur API returned no `siblings` array for 'o/none' — either "
            "the repo is empty (and shouldn't be a model) or the API response is malformed");

  // Nothing was scripted for this name, and the server answers such paths with 404.
  auto missing = repo->list_files("o/gone", kNoToken);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(), "Model 'o/gone' not found in repository");
}

// Names no file of a model's folder may take are left out of the listing,
// whatever kind of file they name, with one warning naming each (once per
// process and listing: each run lists a repository of its own).
TEST_F(VezivirOrurReadsTest, FileListingLeavesOutUnsafeNames) {
  // When the test is repeated in one process, the runs list "o/unsafe0", then "o/unsafe1", and so
  // on. Under a fixed name the second run would find its warning already given.
  static int run = 0;
  const std::string id = "o/unsafe" + std::to_string(run++);
  server.script(
      "GET", "/api/models/" + id,
      {Reply::with_status(
          200, R"({"modelId":")" + id +
                   R"(","sha":"rev1","siblings":[)"
                   R"({"rfilename":"a/../b.gguf"},{"rfilename":"m-Q4_K_M.gguf","size":4},)"
                   R"({"rfilename":"./x.Q4_K_M.gguf"},{"rfilename":"sub//g.Q8_0.gguf"},)"
                   R"({"rfilename":".quorvex-model-spec.json.123.tmp"}]})")});
  auto repo = make();
  test_support::CapturedDiagnostics diagnostics;
  auto files = repo->list_files(id, kNoToken);
  ASSERT_TRUE(files.ok()) << files.error().to_string();
  // Two of the names left out are GGUF files with a quantisation in their name, like the one kept.
  // The check of the name must therefore come before any look at the kind of file.
  EXPECT_EQ(*files, (std::vector<RemoteFileEntry>{{"m-Q4_K_M.gguf", 4}}));
  EXPECT_EQ(
      diagnostics.warnings(),
      std::vector<std::string>{
          "Ignoring unsafe file names listed for " + id +
          ": \"a/../b.gguf\" (a \"..\" segment), \"./x.Q4_K_M.gguf\" (a \".\" segment), "
          "\"sub//g.Q8_0.gguf\" (an empty segment), \".quorvex-model-spec.json.123.tmp\" (the "
          "name of a temporary file of the model's record)"});
}

TEST_F(VezivirOrurReadsTest, TextFiles) {
  server.script("GET", "/o/m/resolve/main/sub/tokenizer_config.json",
                {Reply::with_status(200, "{\"a\":1}")});
  server.script("GET", "/o/m/resolve/main/broken.txt", {Reply::with_status(502)});
  // One byte more than a text file may have, the smallest body that has to be refused.
  server.script("GET", "/o/m/resolve/main/huge.json",
                {Reply::with_status(200, std::string(kMaxTextFileBytes + 1, ' '))});
  auto repo = make();

  auto text = repo->fetch_text("o/m", "sub/tokenizer_config.json", kToken);
  ASSERT_TRUE(text.ok()) << text.error().to_string();
  EXPECT_EQ(*text, "{\"a\":1}");
  EXPECT_EQ(server.requests().back().header("authorization"), "Bearer tok-A");

  // A missing file is none, and stays none for the cache's lifetime.
  EXPECT_EQ(repo->fetch_text("o/m", "absent.txt", kNoToken).value(), std::nullopt);
  EXPECT_EQ(repo->fetch_text("o/m", "absent.txt", kNoToken).value(), std::nullopt);
  // The absence is cached as an answer of its own. Without that, each look for an optional file
  // would ask the hub again.
  EXPECT_EQ(server.request_count("/o/m/resolve/main/absent.txt"), 1u);

  auto broken = repo->fetch_text("o/m", "broken.txt", kNoToken);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().to_string(),
            "Network error: HTTP 502 Bad Gateway when fetching broken.txt for o/m");
  // The 502 is met on the first attempt and on three retries, and only then reported.
  EXPECT_EQ(server.request_count("/o/m/resolve/main/broken.txt"), 4u);  // retried

  auto huge = repo->fetch_text("o/m", "huge.json", kNoToken);
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().to_string(),
            "Network error: Failed to read huge.json body: the body is larger than 16.0 MB");

  server.script("GET", "/o/locked/resolve/main/a.txt", {Reply::with_status(401)});
  auto unauthorised = repo->fetch_text("o/locked", "a.txt", kNoToken);
  ASSERT_FALSE(unauthorised.ok());
  // A 401 without a token is no plain absence: it must be an error, because the file may exist for
  // someone with access.
  EXPECT_TRUE(unauthorised.error().is<VantorelError::NotFoundOrGated>());
}

TEST_F(VezivirOrurReadsTest, ByteRanges) {
  std::string body;
  // The alphabet repeats over the 1000 bytes, so a window read from a wrong place shows in its
  // letters: offset 10 begins with 'k', and five bytes from there are "klmno".
  for (int i = 0; i < 1000; ++i) body.push_back(static_cast<char>('a' + i % 26));
  auto ranged = [&](std::string b) {
    Reply r = Reply::with_status(200, std::move(b));
    r.serve_ranges = true;
    return r;
  };
  server.script("GET", "/o/m/resolve/main/w.gguf", {ranged(body)});
  server.script("GET", "/o/m/resolve/main/plain.bin",
                {Reply::with_status(200, std::string(1 << 20, 'z'))});
  auto repo = make();

  // The header names the last byte, not the length: offset 990 and length 100 give 990 + 100 - 1 =
  // 1089. The file ends at 999, so ten bytes come back, and a short answer of that kind is no
  // error. A start beyond the end is one.
  struct Case {
    const char* label;
    std::string path;
    uint64_t offset;
    uint64_t length;
    std::string range;  // the header sent
    std::string bytes;  // answered, when no error
    std::string error;
  } cases[] = {
      {"a window", "w.gguf", 10, 5, "bytes=10-14", body.substr(10, 5), ""},
      {"past the end of a short file", "w.gguf", 990, 100, "bytes=990-1089", body.substr(990), ""},
      {"beyond the file", "w.gguf", 5000, 10, "bytes=5000-5009", "",
       "Network error: HTTP 416 Range Not Satisfiable when range-fetching w.gguf for o/m "
       "(offset=5000, length=10)"},
      {"range ignored at offset 0: only the window is kept", "plain.bin", 0, 100, "bytes=0-99",
       std::string(100, 'z'), ""},
      {"range ignored at offset 100", "plain.bin", 100, 10, "bytes=100-109", "",
       "Network error: Server returned 200 (full content) for an offset>0 range fetch of "
       "plain.bin in o/m (offset=100, length=10). The server ignored the `Range` header; "
       "partial-content support is mandatory for the adaptive GGUF probe."},
      {"missing file", "nope.gguf", 0, 10, "bytes=0-9", "",
       "Repository error: Range fetch hit 404 for nope.gguf in o/m — file doesn't exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = repo->fetch_range("o/m", c.path, c.offset, c.length, kNoToken);
    // The header is checked before the result, so that the failing cases show too that they asked
    // for the right bytes.
    ASSERT_EQ(server.requests().back().header("range"), c.range);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      ASSERT_TRUE(*r);
      // The reply for plain.bin holds a mebibyte, because that file's script ignores ranges. At
      // offset 0 its first 100 bytes are the ones asked for, and the rest must not reach the
      // caller.
      EXPECT_EQ(std::string((*r)->begin(), (*r)->end()), c.bytes);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
}

TEST_F(VezivirOrurReadsTest, RangeEndsSaturateAndCutBodiesFail) {
  using test_support::RawStep;
  // Each connection takes the next step, so the reads below must stay in this order. A
  // Content-Length larger than the bytes sent, followed by a reset, makes a body that is cut
  // short.
  test_support::RawHttpResponder responder({
      RawStep{"HTTP/1.1 206 Partial Content\r\nContent-Length: 1\r\nContent-Range: bytes "
              "18446744073709551612-18446744073709551612/18446744073709551613\r\n\r\nA"},
      RawStep{"HTTP/1.1 206 Partial Content\r\nContent-Length: 100\r\nContent-Range: bytes "
              "0-99/100\r\n\r\n0123456789",
              RawStep::Then::Reset},
      RawStep{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"a\":", RawStep::Then::Reset},
  });
  auto repo = make(responder.base_url());

  // The last byte is offset + length - 1 with the sum saturating.
  auto saturated =
      repo->fetch_range("o/m", "w.gguf", std::numeric_limits<uint64_t>::max() - 3, 10, kNoToken);
  ASSERT_TRUE(saturated.ok());
  EXPECT_EQ(**saturated, std::vector<uint8_t>{'A'});
  ASSERT_EQ(responder.request_heads().size(), 1u);
  // The offset is 18446744073709551612. Adding 10 stops at 18446744073709551615, and one less is
  // the end sent. A sum that wrapped round would be 6 and give an end of 5, before the start.
  EXPECT_NE(responder.request_heads()[0].find(
                "\r\nRange: bytes=18446744073709551612-18446744073709551614\r\n"),
            std::string::npos)
      << responder.request_heads()[0];

  auto cut = repo->fetch_range("o/m", "w.gguf", 0, 100, kNoToken);
  // Ten bytes of the 100 announced arrived. Unlike a range that runs past the end of a file, this
  // must fail and not pass as a short answer.
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().to_string().rfind(
                "Network error: Failed to read range-fetch body for w.gguf: ", 0),
            0u)
      << cut.error().to_string();

  auto text = repo->fetch_text("o/m", "config.json", kNoToken);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().to_string().rfind("Network error: Failed to read config.json body: ", 0),
            0u)
      << text.error().to_string();
  // A failed read is not cached.
  EXPECT_FALSE(repo->fetch_text("o/m", "config.json", kNoToken).ok());
  // One connection each for the two ranges and the two text reads: a body that breaks off is not
  // retried within a read. The last step also serves the fourth connection.
  EXPECT_EQ(responder.connections(), 4u);
}

// A 206 must start where it was asked to: bytes from another offset never
// reach the caller, and a 206 that does not say where it starts is refused too.
TEST_F(VezivirOrurReadsTest, MisRangedPartialAnswersAreRefused) {
  using test_support::RawStep;
  // Status, length and bytes are the same for all the cases, so the Content-Range header alone
  // decides whether the answer is accepted. An empty argument leaves the header out.
  auto partial = [](std::string content_range) {
    std::string head = "HTTP/1.1 206 Partial Content\r\nContent-Length: 4\r\n";
    if (!content_range.empty()) head += "Content-Range: " + content_range + "\r\n";
    return RawStep{head + "\r\nWXYZ"};
  };
  struct Case {
    const char* label;
    std::string content_range;
    bool ok;
  } cases[] = {
      {"starts at the offset", "bytes 100-103/1000", true},
      {"starts at 0", "bytes 0-3/1000", false},
      {"starts later", "bytes 104-107/1000", false},
      {"missing", "", false},
      {"unsatisfied form", "bytes */1000", false},
      {"other unit", "items 100-103/1000", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    test_support::RawHttpResponder responder({partial(c.content_range)});
    auto repo = make(responder.base_url());
    auto r = repo->fetch_range("o/m", "w.gguf", 100, 4, kNoToken);
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      EXPECT_EQ(std::string((*r)->begin(), (*r)->end()), "WXYZ");
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is<VantorelError::RepositoryError>()) << r.error().to_string();
    // The error names the file, the offset and the length, so that the reader can tell which
    // request was answered wrongly.
    EXPECT_NE(r.error().to_string().find("w.gguf in o/m (offset=100, length=4) answered 206"),
              std::string::npos)
        << r.error().to_string();
  }
}

// Reads of one range of a file under way are shared: the callers that come
// meanwhile with the same token take the read's bytes (the very same bytes,
// held once for all of them), or its failure with its text, without asking
// the hub themselves; a caller with another token reads for itself; and once
// a read has ended nothing of it is kept.
TEST_F(VezivirOrurReadsTest, CallersOfARangeUnderWayShareItsRead) {
  // The callers ask for the first eight bytes, which are "GGUF hea".
  const std::string body = "GGUF header bytes, then the weights";
  struct Case {
    const char* label;
    std::string file;
    int status;          // the hub's answer to every request for the file
    std::string answer;  // every caller's: the bytes, or the error text
    size_t attempts;     // requests per read
  } cases[] = {
      {"bytes", "a.gguf", 206, "GGUF hea", 1},
      {"503", "b.gguf", 503,
       "Network error: HTTP 503 Service Unavailable when range-fetching b.gguf for o/m "
       "(offset=0, length=8)",
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = "/o/m/resolve/main/" + c.file;
    // The hub holds every request for the file until the test lets it answer.
    auto answer = std::make_shared<test_support::Latch>();
    // The handler holds the latch by shared pointer, because the route stays with the server after
    // this round of the loop has ended.
    server.route("GET", path, [answer, status = c.status, body](const auto&) {
      EXPECT_TRUE(answer->wait());
      if (status != 206) return Reply::with_status(status, "busy");
      Reply r = Reply::with_status(200, body);
      r.serve_ranges = true;
      return r;
    });
    auto repo = make();
    // The caller's answer, and the bytes it was handed.
    auto read = [&](const std::optional<std::string>& token, RangeBytes* bytes = nullptr) {
      auto r = repo->fetch_range("o/m", c.file, 0, 8, token);
      if (!r.ok()) return r.error().to_string();
      if (bytes) *bytes = *r;
      return std::string((*r)->begin(), (*r)->end());
    };
    // The same key that the repository gives to its flight: no token, offset 0, length 8, then the
    // address. If the form of the key changes, the count below stays at 0 and the wait runs out.
    const std::string anonymous = "range:anon:0+8:" + server.base_url() + path;
    constexpr int kCallers = 6;
    // Sized before the threads start, so each one writes an element of its own. Nothing is moved
    // and no lock is needed. The last place belongs to the caller with the token.
    std::vector<std::string> answers(kCallers + 1);
    std::vector<RangeBytes> handed(kCallers + 1);
    {
      std::vector<std::jthread> callers;
      for (int i = 0; i < kCallers; ++i) {
        callers.emplace_back([&, i] { answers[i] = read(kNoToken, &handed[i]); });
      }
      callers.emplace_back([&] { answers[kCallers] = read(kToken, &handed[kCallers]); });
      // The hub may answer only after all six anonymous callers are on one flight and the token's
      // caller is on a second. Answered earlier, a late caller could begin a read of its own and
      // upset the counts below.
      ASSERT_TRUE(test_support::eventually([&] {
        return own.ranges.callers_in_flight(anonymous) == kCallers &&
               own.ranges.flight_count() == 2;
      }));
      answer->open();
    }
    // The threads were joined at the end of the block above, so the answers can be read here.
    for (const std::string& a : answers) EXPECT_EQ(a, c.answer);
    if (c.status == 206) {
      // The anonymous callers hold one copy of the bytes between them; the
      // token's caller holds the bytes of its own read.
      for (int i = 1; i < kCallers; ++i) EXPECT_EQ(handed[i].get(), handed[0].get());
      // Equal bytes are not enough: the token's caller must hold another buffer, which shows that
      // its answer came from its own read.
      EXPECT_NE(handed[kCallers].get(), handed[0].get());
    }
    // One read for the anonymous callers, one for the token's.
    EXPECT_EQ(server.request_count(path), 2 * c.attempts);
    size_t with_token = 0;
    for (const test_support::RecordedRequest& r : server.requests()) {
      if (r.path == path && r.header("authorization") == "Bearer tok-A") ++with_token;
    }
    EXPECT_EQ(with_token, c.attempts);
    EXPECT_EQ(own.ranges.flight_count(), 0u);

    // The read ended with its callers: the next caller asks the hub again.
    EXPECT_EQ(read(kNoToken), c.answer);
    // The extra read adds its own attempts: three requests in all for the good file, and twelve
    // for the one that answers 503.
    EXPECT_EQ(server.request_count(path), 3 * c.attempts);
  }
}

// A read that a caller who may be stopped shares with another: the stopped
// caller leaves it at once, and the other keeps waiting on the same read and
// takes its answer. The hub is asked once.
TEST_F(VezivirOrurReadsTest, AStoppedCallerLeavesASharedReadToTheOthers) {
  using Read = std::function<std::string(VezivirOrurRepository&, std::stop_token)>;
  // Only success is recorded and not what was read, as the five kinds of read return different
  // types.
  const auto text = [](const auto& r) {
    return r.ok() ? std::string("answered") : r.error().to_string();
  };
  // Each kind of read has its own cache and its own key, so a case brings a function that counts
  // the callers on its flight. A key that no longer matches the repository's leaves that count at
  // 0.
  struct Case {
    const char* label;
    std::string path;
    std::string body;
    std::function<size_t()> callers;
    Read read;
    std::string stopped;
  };
  const std::string range_key = "range:anon:0+8:" + server.base_url() + "/o/m/resolve/main/a.gguf";
  const Case cases[] = {
      {"model information", "/api/models/o/m", kGgufModelInfo,
       [&] { return own.info.callers_in_flight("info:o/m:anon"); },
       [&](VezivirOrurRepository& repo, std::stop_token stop) {
         return text(repo.fetch_model_info("o/m", kNoToken, stop));
       },
       "Network error: Failed to fetch model info: request cancelled"},
      {"the configuration's model type", "/o/m/resolve/main/config.json",
       R"({"model_type":"llama"})",
       [&] { return own.config_type.callers_in_flight("cfgtype:o/m:anon"); },
       [&](VezivirOrurRepository& repo, std::stop_token stop) {
         return text(repo.fetch_model_type_from_config("o/m", kNoToken, stop));
       },
       "Network error: Failed to fetch config.json: request cancelled"},
      {"a text file", "/o/m/resolve/main/tokenizer_config.json", "{}",
       [&] { return own.text.callers_in_flight("text:o/m:tokenizer_config.json:anon"); },
       [&](VezivirOrurRepository& repo, std::stop_token stop) {
         return text(repo.fetch_text("o/m", "tokenizer_config.json", kNoToken, stop));
       },
       "Network error: Failed to fetch tokenizer_config.json: request cancelled"},
      {"a byte range", "/o/m/resolve/main/a.gguf", "GGUF header bytes",
       [&] { return own.ranges.callers_in_flight(range_key); },
       [&](VezivirOrurRepository& repo, std::stop_token stop) {
         return text(repo.fetch_range("o/m", "a.gguf", 0, 8, kNoToken, stop));
       },
       "Network error: Failed to range-fetch a.gguf: request cancelled"},
      {"a file's size", "/o/m/resolve/rev1/w.bin", "12345",
       [&] { return own.size.callers_in_flight("size:o/m:rev1:w.bin:anon"); },
       [&](VezivirOrurRepository& repo, std::stop_token stop) {
         return text(
             resolve_remote_file_size(repo, std::nullopt, "o/m", "rev1", "w.bin", kNoToken, stop));
       },
       "Network error: Failed to resolve remote file size for o/m/w.bin: request cancelled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The hub holds the read until the test lets it answer.
    auto answer = std::make_shared<test_support::Latch>();
    server.route("GET", c.path, [answer, body = c.body](const auto&) {
      EXPECT_TRUE(answer->wait());
      Reply r = Reply::with_status(200, body);
      r.serve_ranges = true;
      return r;
    });
    auto repo = make();
    std::stop_source stop;
    std::string stopped, other;
    {
      std::jthread stopping([&] { stopped = c.read(*repo, stop.get_token()); });
      // The first caller must have started the read before the second comes, so the one who is
      // stopped is the one who began it. That is the harder case: the read has to go on without
      // its first caller.
      ASSERT_TRUE(test_support::eventually([&] { return server.request_count(c.path) == 1; }));
      // A default stop token has no source and can never be stopped, so this caller stays until
      // the answer comes.
      std::jthread waiting([&] { other = c.read(*repo, std::stop_token()); });
      ASSERT_TRUE(test_support::eventually([&] { return c.callers() == 2; }));
      stop.request_stop();
      // Joined while the hub is still holding the answer. The thread can end only if the stop
      // itself releases its caller.
      stopping.join();
      EXPECT_EQ(stopped, c.stopped);
      EXPECT_EQ(c.callers(), 1u) << "the read ended for the caller still waiting";
      answer->open();
    }
    EXPECT_EQ(other, "answered");
    // The waiting caller took the answer of the first request. A second one would mean that the
    // read was begun again after the stop.
    EXPECT_EQ(server.request_count(c.path), 1u);
  }
}

TEST_F(VezivirOrurReadsTest, ZeroLengthRangesFailBeforeAnyRequest) {
  auto repo = make();
  auto r = repo->fetch_range("o/m", "w.gguf", 0, 0, kNoToken);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(),
            "Repository error: fetch_remote_byte_range called with length=0 — a zero-length range "
            "carries no metadata");

  // The same call under Offline gives the refusal and not the complaint about the length, so the
  // policy is asked before the arguments are checked.
  live->set(trevik::NetworkPolicy::Offline);
  r = repo->fetch_range("o/m", "w.gguf", 0, 0, kNoToken);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is<VantorelError::PolicyRefused>()) << r.error().to_string();
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(VezivirOrurReadsTest, UnsafeNamesNeverReachTheServer) {
  auto repo = make();
  // These names would change the address if they were pasted into it: a parent segment leads to
  // another path, '?' starts a query and '#' a fragment. A name with an empty or an extra segment
  // is refused too.
  for (const char* id :
       {"o/m/../../api/x", "../x", "o/m?x=1", "o/m#f", "o//m", "a/b/c", "o/ m", "o/.."}) {
    SCOPED_TRACE(id);
    auto info = repo->fetch_model_info(id, kNoToken);
    ASSERT_FALSE(info.ok());
    EXPECT_TRUE(info.error().is<VantorelError::InvalidModelName>()) << info.error().to_string();
    EXPECT_FALSE(repo->fetch_text(id, "config.json", kNoToken).ok());
  }
  // Slashes are allowed in a file's path, so here the segments are checked one by one: parent,
  // current and empty ones are refused, and so are an absolute path and a line break.
  for (const char* path : {"../../api/models/x", "a/./b", "a//b", "/abs", "a\nb"}) {
    SCOPED_TRACE(path);
    auto text = repo->fetch_text("o/m", path, kNoToken);
    ASSERT_FALSE(text.ok());
    EXPECT_TRUE(text.error().is<VantorelError::RepositoryError>()) << text.error().to_string();
    EXPECT_FALSE(repo->fetch_range("o/m", path, 0, 8, kNoToken).ok());
  }
  // The failures above would look much the same if the hub had answered with an error. The empty
  // list proves that they were found before sending.
  EXPECT_TRUE(server.requests().empty());

  // Other bytes of a file name are escaped, not refused.
  EXPECT_EQ(repo->fetch_text("o/m", "dir/a b?#%.txt", kNoToken).value(), std::nullopt);
  ASSERT_EQ(server.requests().size(), 1u);
  // The slash stays a separator, while the space, '?', '#' and '%' become %20, %3F, %23 and %25.
  // Left as it was, the '?' would have turned the rest of the name into a query.
  EXPECT_EQ(server.requests()[0].target, "/o/m/resolve/main/dir/a%20b%3F%23%25.txt");
}

TEST_F(VezivirOrurReadsTest, RefinesAGgufRepositoryThroughTheHub) {
  test_support::GgufWriter header;
  header.string("general.architecture", "llama")
      .string("tokenizer.chat_template", "{% for m in messages %}{{ m.content }}{% endfor %}");
  std::vector<uint8_t> head = header.bytes();
  std::string weights(head.begin(), head.end());
  // Zeros after the header bring the file to 65536 bytes, so that there is more to it than its
  // metadata. The listing below gives the same size as the file served.
  weights.resize(64 * 1024, '\0');
  serve_info(R"({"modelId":"o/m","sha":"abc","siblings":[{"rfilename":"m-Q4_K_M.gguf","size":)" +
             std::to_string(weights.size()) + R"(},{"rfilename":"README.md","size":5}]})");
  Reply file = Reply::with_status(200, weights);
  file.serve_ranges = true;
  server.script("GET", "/o/m/resolve/main/m-Q4_K_M.gguf", {file});
  auto repo = make();

  test_support::RecordingLog log;
  auto rows = refine_remote_spec(*repo, "vo:o/m", kNoToken, std::nullopt, log);
  ASSERT_TRUE(rows.ok()) << rows.error().to_string();
  // The repository has one GGUF file and so one quantisation, which makes one row. The README adds
  // no row but is among the row's two files.
  ASSERT_EQ(rows->size(), 1u);
  const RefinedSpec& row = (*rows)[0];
  EXPECT_EQ(row.repo_format, RepoFormat::Gguf);
  EXPECT_EQ(row.quantisation, "q4-k-m");
  // The family and the chat template come from the header written above, not from the listing,
  // which has neither. They show that the file was read through the hub.
  EXPECT_EQ(row.family, Family::Llama);
  EXPECT_TRUE(row.chat_template.has_value());
  EXPECT_EQ(row.files.size(), 2u);
  EXPECT_EQ(server.request_count("/api/models/o/m"), 1u);
  bool ranged = false;
  for (const auto& r : server.requests()) {
    // Each request for the file overwrites the flag, so it tells whether the last one carried a
    // Range header.
    if (r.path == "/o/m/resolve/main/m-Q4_K_M.gguf") ranged = r.header("range").has_value();
  }
  EXPECT_TRUE(ranged);
}

}  // namespace
}  // namespace cartridge
