// Term-data downloads through the remote client against a fake object store on a local server:
// the Range header, chunk decoding with offsets, multipart answers, URL renewal after a refused
// URL, which failures are retried, progress that never counts a byte twice, and what the
// download permit is told. Back-off is recorded, never waited for.
#include "vek/client/term_data_download.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <numeric>
#include <stop_token>
#include <vector>

#include "cas_test_fixture.h"
#include "recording_permit.h"
#include "support/eventually.h"
#include "support/raw_http_responder.h"
#include "vek/client/remote_client.h"
#include "vek/core/compression.h"

namespace vek::client {
namespace {

using api::ClientError;
using api::HttpRange;
using test_support::HttpTestServer;
using test_support::RecordedRequest;
using test_support::Reply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::PermitLog;
using testing::RecordingPermit;

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7);
  return out;
}

// Serialized chunks of the given contents.
std::string chunks(const std::vector<std::vector<std::uint8_t>>& contents,
                   core::CompressionScheme scheme = core::CompressionScheme::kNone) {
  std::vector<std::uint8_t> out;
  for (const auto& c : contents) EXPECT_TRUE(core::write_chunk(scheme, c, out).ok());
  return std::string(out.begin(), out.end());
}

std::vector<std::uint8_t> concat(const std::vector<std::vector<std::uint8_t>>& contents) {
  std::vector<std::uint8_t> out;
  for (const auto& c : contents) out.insert(out.end(), c.begin(), c.end());
  return out;
}

std::vector<std::uint8_t> bytes_of(const api::SharedBytes& b) {
  return std::vector<std::uint8_t>(b.data(), b.data() + b.size());
}

// Names `urls[i]` after i refreshes, with fixed ranges; counts calls; can be told to fail.
struct ProviderLog {
  std::mutex mu;
  int retrieves = 0;
  int refreshes = 0;
  std::optional<int> fail_retrieve_at;  // 1-based call number
  bool fail_refresh = false;
};

class ScriptedProvider final : public api::URLProvider {
 public:
  ScriptedProvider(std::shared_ptr<ProviderLog> log, std::vector<std::string> urls,
                   std::vector<HttpRange> ranges)
      : log_(std::move(log)), urls_(std::move(urls)), ranges_(std::move(ranges)) {}

  api::ClientResult<std::pair<std::string, std::vector<HttpRange>>> retrieve_url() override {
    std::lock_guard lock(log_->mu);
    ++log_->retrieves;
    if (log_->fail_retrieve_at == log_->retrieves) {
      return common::err(ClientError::other("presigned URL unavailable"));
    }
    std::size_t at = std::min<std::size_t>(log_->refreshes, urls_.size() - 1);
    return std::pair{urls_[at], ranges_};
  }
  api::ClientResult<void> refresh_url() override {
    std::lock_guard lock(log_->mu);
    ++log_->refreshes;
    if (log_->fail_refresh) return common::err(ClientError::other("refresh refused"));
    return {};
  }

 private:
  std::shared_ptr<ProviderLog> log_;
  std::vector<std::string> urls_;
  std::vector<HttpRange> ranges_;
};

class TermDataTest : public ::testing::Test {
 protected:
  TermDataTest() {
    config::VekConfig config;
    config.client.retry_max_attempts = 2;  // three attempts in all
    ctx_ = testing::test_context(std::move(config));
    RetryHooks hooks{[this](std::chrono::nanoseconds d) {
                       std::lock_guard lock(mu_);
                       slept_.push_back(d);
                     },
                     [] { return 0.5; }};
    auto made = RemoteClient::create(ctx_, "http://127.0.0.1:1", std::nullopt, "session", false,
                                     nullptr, hooks);
    EXPECT_TRUE(made.ok());
    client_ = std::move(made).value();
  }

  api::ClientResult<api::TermData> fetch(std::vector<std::string> urls,
                                         std::vector<HttpRange> ranges,
                                         std::optional<std::uint64_t> expected = std::nullopt) {
    auto progress =
        std::make_shared<const std::function<void(std::uint64_t, std::uint64_t, std::uint64_t)>>(
            [this](std::uint64_t a, std::uint64_t b, std::uint64_t c) {
              std::lock_guard lock(mu_);
              progress_.push_back({a, b, c});
            });
    return client_->get_file_term_data(
        std::make_unique<ScriptedProvider>(provider_, std::move(urls), std::move(ranges)),
        std::make_unique<RecordingPermit>(permit_), progress, expected);
  }
  std::string url(const std::string& path) { return server_.base_url() + path; }
  std::uint64_t progress_sum() {
    std::lock_guard lock(mu_);
    std::uint64_t sum = 0;
    for (const auto& p : progress_) sum += p[0];
    return sum;
  }

  HttpTestServer server_;
  runtime::VekContext ctx_;
  std::shared_ptr<RemoteClient> client_;
  std::shared_ptr<ProviderLog> provider_ = std::make_shared<ProviderLog>();
  std::shared_ptr<PermitLog> permit_ = std::make_shared<PermitLog>();
  std::mutex mu_;
  std::vector<std::chrono::nanoseconds> slept_;
  std::vector<std::array<std::uint64_t, 3>> progress_;
};

TEST(RangeHeaderValueTest, JoinsInclusiveRangesInTheProvidersOrder) {
  EXPECT_EQ(range_header_value({{0, 99}}), "bytes=0-99");
  EXPECT_EQ(range_header_value({{0, 99}, {200, 299}}), "bytes=0-99,200-299");
  EXPECT_EQ(range_header_value({{200, 299}, {0, 99}}), "bytes=200-299,0-99");
}

TEST_F(TermDataTest, StreamedChunksAreDecodedWithTheirEndOffsets) {
  struct Case {
    core::CompressionScheme scheme;
    std::vector<std::size_t> sizes;
    std::vector<std::uint32_t> offsets;
  };
  const Case cases[] = {
      {core::CompressionScheme::kNone, {10, 20, 30}, {0, 10, 30, 60}},
      {core::CompressionScheme::kLZ4, {10, 20, 30}, {0, 10, 30, 60}},
      {core::CompressionScheme::kByteGrouping4LZ4, {70000, 5}, {0, 70000, 70005}},
      {core::CompressionScheme::kNone, {}, {0}},
  };
  for (const Case& c : cases) {
    std::vector<std::vector<std::uint8_t>> contents;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) contents.push_back(pattern(c.sizes[i], i));
    std::string body = chunks(contents, c.scheme);
    server_.route("GET", "/vorb", [body](const RecordedRequest&) {
      return Reply::with_status(206, body);
    });
    auto got = fetch({url("/vorb")}, {{0, 99}, {200, 299}});
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    EXPECT_EQ(got->chunk_offsets, c.offsets);
    EXPECT_EQ(bytes_of(got->data), concat(contents));
    EXPECT_EQ(server_.requests().back().header("Range"), "bytes=0-99,200-299");
    EXPECT_EQ(server_.requests().back().header("Authorization"), std::nullopt);
  }
}

TEST_F(TermDataTest, MultipartAnswerIsDecodedInRangeOrderWithContinuousOffsets) {
  std::vector<std::vector<std::uint8_t>> low = {pattern(10, 1), pattern(20, 2)};
  std::vector<std::vector<std::uint8_t>> high = {pattern(30, 3)};
  std::string low_bytes = chunks(low), high_bytes = chunks(high, core::CompressionScheme::kLZ4);
  // The high range arrives first.
  std::string body = "--XYZ\r\nContent-Type: application/octet-stream\r\n"
                     "Content-Range: bytes 100-199/1000\r\n\r\n" +
                     high_bytes + "\r\n--XYZ\r\nContent-Range: bytes 0-99/1000\r\n\r\n" +
                     low_bytes + "\r\n--XYZ--\r\n";
  server_.route("GET", "/vorb", [body](const RecordedRequest&) {
    return Reply::with_status(206, body).header("Content-Type",
                                                "multipart/byteranges; boundary=XYZ");
  });
  auto got = fetch({url("/vorb")}, {{0, 99}, {100, 199}}, 60);
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_EQ(bytes_of(got->data), concat({low[0], low[1], high[0]}));
  EXPECT_EQ(got->chunk_offsets, (std::vector<std::uint32_t>{0, 10, 30, 60}));
  // Progress counts the compressed bytes of the parts, part by part.
  EXPECT_EQ(progress_sum(), low_bytes.size() + high_bytes.size());
  std::lock_guard lock(mu_);
  ASSERT_EQ(progress_.size(), 2u);
  EXPECT_EQ(progress_[0][1], low_bytes.size());
  EXPECT_EQ(progress_[0][2], 200u);  // the expected total: both ranges, inclusive
}

TEST_F(TermDataTest, RefusedUrlIsRenewedOnceAndTheRenewedOneIsUsed) {
  std::vector<std::vector<std::uint8_t>> contents = {pattern(40, 9)};
  server_.route("GET", "/expired", [](const RecordedRequest&) { return Reply::with_status(403); });
  server_.route("GET", "/fresh", [contents](const RecordedRequest&) {
    return Reply::with_status(200, chunks(contents));
  });
  auto got = fetch({url("/expired"), url("/fresh")}, {{0, 47}});
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_EQ(bytes_of(got->data), concat(contents));
  EXPECT_EQ(provider_->refreshes, 1);
  EXPECT_EQ(provider_->retrieves, 3);  // preparation, first attempt, second attempt
  EXPECT_EQ(server_.request_count("/expired"), 1u);
  EXPECT_EQ(server_.request_count("/fresh"), 1u);
  EXPECT_EQ(permit_->starts, 2);
  EXPECT_EQ(permit_->retryable_failures, 1);
  EXPECT_THAT(permit_->completions, ElementsAre(std::pair<std::uint64_t, bool>{48, true}));
}

// Answers one URL until its download is told to stop, then refuses.
class StoppableProvider final : public api::URLProvider {
 public:
  StoppableProvider(std::string url, std::stop_token stop)
      : url_(std::move(url)), stop_(std::move(stop)) {}
  api::ClientResult<std::pair<std::string, std::vector<HttpRange>>> retrieve_url() override {
    if (stop_.stop_requested()) return common::err(ClientError::other("the download was stopped"));
    return std::pair{url_, std::vector<HttpRange>{{0, 17}}};
  }
  api::ClientResult<void> refresh_url() override { return {}; }
  std::stop_token stop_token() const override { return stop_; }

 private:
  const std::string url_;
  const std::stop_token stop_;
};

// A term-data download of `url` through a remote client made with `config` and `hooks`, on a
// thread of its own; it stops once `stop` is requested, and its permit reports to `permits`.
std::future<api::ClientResult<api::TermData>> start_download(config::VekConfig config,
                                                             RetryHooks hooks, std::string url,
                                                             std::stop_token stop,
                                                             std::shared_ptr<PermitLog> permits) {
  auto made = RemoteClient::create(testing::test_context(std::move(config)), "http://127.0.0.1:1",
                                   std::nullopt, "session", false, nullptr, std::move(hooks));
  EXPECT_TRUE(made.ok());
  std::shared_ptr<RemoteClient> client = std::move(made).value();
  return std::async(std::launch::async, [client, url, stop, permits] {
    return client->get_file_term_data(std::make_unique<StoppableProvider>(url, stop),
                                      std::make_unique<RecordingPermit>(permits), nullptr,
                                      std::nullopt);
  });
}

// Requests the stop and waits for the download to end.
api::ClientResult<api::TermData> stop_download(
    std::stop_source& stop, std::future<api::ClientResult<api::TermData>>& download) {
  stop.request_stop();
  EXPECT_TRUE(test_support::eventually(
      [&] { return download.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  return download.get();
}

// A download whose run ends while it waits out the back-off before its next attempt ends then,
// instead of holding its thread and its permit for the rest of the delay.
TEST(TermDataStopTest, AStopEndsTheWaitBeforeTheNextAttempt) {
  HttpTestServer server;
  server.script("GET", "/vorb", {Reply::with_status(503)});
  config::VekConfig config;
  config.client.retry_base_delay = config::Duration::from_secs(60);
  config.client.retry_max_duration = config::Duration::from_secs(600);
  std::stop_source stop;
  // Real waits, each close to the longest the delay allows.
  auto download =
      start_download(std::move(config), RetryHooks{nullptr, [] { return 0.99; }},
                     server.base_url() + "/vorb", stop.get_token(), std::make_shared<PermitLog>());
  ASSERT_TRUE(test_support::eventually([&] { return server.request_count("/vorb") == 1; }));
  auto got = stop_download(stop, download);
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error().to_string(), HasSubstr("the download was stopped"));
  EXPECT_EQ(server.request_count("/vorb"), 1u);
}

// A download stopped while its transfer is under way abandons it at once, whether the answer
// has not come yet or its body is still arriving (slowly, as over a busy line): the call fails
// without another attempt, and the permit hears of no failure (the transfer was abandoned,
// not refused).
TEST(TermDataStopTest, AStopAbandonsTheTransferUnderWay) {
  const std::string body = chunks({pattern(100'000, 3)});
  struct Case {
    const char* name;
    Reply reply;
  };
  Reply held = Reply::with_status(200, body);
  held.delay = HttpTestServer::kMaxWait;
  Reply slow = Reply::with_status(200, body);
  slow.bytes_per_second = 1000;
  Reply slow_parts = slow;
  slow_parts.header("Content-Type", "multipart/byteranges; boundary=b");
  const Case cases[] = {
      {"waiting for the answer", held},
      {"reading the body", slow},
      {"reading a multipart body", slow_parts},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpTestServer server;
    auto sent = std::make_shared<std::atomic<size_t>>(0);
    Reply reply = c.reply;
    reply.sent = sent;
    server.script("GET", "/vorb", {reply});
    auto permits = std::make_shared<PermitLog>();
    std::stop_source stop;
    auto download =
        start_download(config::VekConfig{}, RetryHooks{[](std::chrono::nanoseconds) {}, nullptr},
                       server.base_url() + "/vorb", stop.get_token(), permits);
    ASSERT_TRUE(test_support::eventually([&] {
      return server.request_count("/vorb") == 1 && (c.reply.delay.count() > 0 || *sent > 0);
    }));
    EXPECT_FALSE(stop_download(stop, download).ok());
    EXPECT_EQ(server.request_count("/vorb"), 1u);
    std::lock_guard lock(permits->mu);
    EXPECT_EQ(permits->retryable_failures, 0);
    EXPECT_THAT(permits->completions, ::testing::IsEmpty());
  }
}

TEST_F(TermDataTest, FailuresEndOrRepeatTheCallByTheirKind) {
  struct Case {
    std::string name;
    std::vector<Reply> replies;
    size_t attempts;
    int refreshes;
    std::string error;  // a part of the final error's text
  };
  std::string ten = chunks({pattern(10, 0)});
  const Case cases[] = {
      {"404 ends at once", {Reply::with_status(404)}, 1, 0, "404 Not Found"},
      {"401 ends at once", {Reply::with_status(401)}, 1, 0, "401"},
      {"503 is retried", {Reply::with_status(503)}, 3, 0, "503"},
      {"403 every time", {Reply::with_status(403)}, 3, 3, "403"},
      {"cut inside a chunk", {Reply::with_status(200, ten.substr(0, 12))}, 3, 0, "Format error"},
      {"cut inside a header", {Reply::with_status(200, ten.substr(0, 5))}, 3, 0, "Format error"},
      {"corrupt scheme byte",
       {Reply::with_status(200, std::string("\0\x0a\0\0\x07\x0a\0\0", 8) + std::string(10, 'x'))},
       3,
       0,
       "Format error"},
      {"multipart in capitals goes to the chunk decoder",
       {Reply::with_status(206, "--XYZ\r\nContent-Range: bytes 0-9/10\r\n\r\n" + ten + "\r\n--XYZ--")
            .header("Content-Type", "MULTIPART/BYTERANGES; boundary=XYZ")},
       3,
       0,
       "Format error"},
      {"multipart without boundary is final",
       {Reply::with_status(206, ten).header("Content-Type", "multipart/byteranges")},
       1,
       0,
       "No boundary found in Content-Type: multipart/byteranges"},
      {"cut body then success", {Reply::with_status(200, ten.substr(0, 12)),
                                 Reply::with_status(200, ten)}, 2, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpTestServer server;
    server.script("GET", "/vorb", c.replies);
    provider_ = std::make_shared<ProviderLog>();
    permit_ = std::make_shared<PermitLog>();
    auto got = fetch({server.base_url() + "/vorb?X-Sig=secret"}, {{0, 17}});
    EXPECT_EQ(server.request_count("/vorb"), c.attempts);
    EXPECT_EQ(provider_->refreshes, c.refreshes);
    EXPECT_EQ(permit_->starts, static_cast<int>(c.attempts));
    ASSERT_EQ(permit_->completions.size(), 1u);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().to_string();
      EXPECT_TRUE(permit_->completions[0].second);
      continue;
    }
    ASSERT_FALSE(got.ok());
    EXPECT_THAT(got.error().to_string(), HasSubstr(c.error));
    // The signature in a presigned URL's query never shows.
    EXPECT_THAT(got.error().to_string(), ::testing::Not(HasSubstr("secret")));
    EXPECT_FALSE(permit_->completions[0].second);
  }
}

TEST_F(TermDataTest, DecodedLengthMustMatchTheExpectedSize) {
  std::vector<std::vector<std::uint8_t>> contents = {pattern(999, 4)};
  server_.route("GET", "/vorb", [contents](const RecordedRequest&) {
    return Reply::with_status(200, chunks(contents));
  });
  auto short_by_one = fetch({url("/vorb")}, {{0, 1006}}, 1000);
  ASSERT_FALSE(short_by_one.ok());
  EXPECT_EQ(short_by_one.error().to_string(),
            "get_file_term_data: expected 1000 uncompressed bytes, got 999");
  EXPECT_TRUE(short_by_one.error().is<ClientError::Other>());
  EXPECT_EQ(server_.request_count("/vorb"), 3u);

  // A wild expected size is no reason to reserve memory for it: it is a plain mismatch.
  auto wild = fetch({url("/vorb")}, {{0, 1006}}, std::uint64_t{1} << 50);
  ASSERT_FALSE(wild.ok());
  EXPECT_EQ(wild.error().to_string(),
            "get_file_term_data: expected 1125899906842624 uncompressed bytes, got 999");

  auto exact = fetch({url("/vorb")}, {{0, 1006}}, 999);
  ASSERT_TRUE(exact.ok());
  auto any = fetch({url("/vorb")}, {{0, 1006}});
  ASSERT_TRUE(any.ok());
  EXPECT_EQ(any->data.size(), 999u);

  // An empty answer is no chunk at all: fine without an expected size, a mismatch with one.
  server_.route("GET", "/empty", [](const RecordedRequest&) { return Reply::with_status(200); });
  auto empty = fetch({url("/empty")}, {{0, 9}});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->data.empty());
  EXPECT_EQ(empty->chunk_offsets, std::vector<std::uint32_t>{0});
  auto empty_expected = fetch({url("/empty")}, {{0, 9}}, 10);
  ASSERT_FALSE(empty_expected.ok());
  EXPECT_EQ(server_.request_count("/empty"), 1u + 3u);
}

// A multipart answer may hold the requested bytes and the parts' framing, no more: a body far
// larger (here 4 MiB for 200 requested bytes) is refused as it arrives, not read whole first.
TEST_F(TermDataTest, MultipartAnswerBeyondTheRequestedRangesIsRefused) {
  const std::string part = chunks({pattern(10, 1)});
  const std::string padding(4u << 20, 'x');
  const std::string body = "--XYZ\r\nContent-Range: bytes 0-99/1000\r\n\r\n" + part +
                           "\r\n--XYZ\r\nContent-Range: bytes 100-199/1000\r\n\r\n" + padding +
                           "\r\n--XYZ--\r\n";
  server_.route("GET", "/huge", [body](const RecordedRequest&) {
    return Reply::with_status(206, body).header("Content-Type",
                                                "multipart/byteranges; boundary=XYZ");
  });
  auto got = fetch({url("/huge")}, {{0, 99}, {100, 199}});
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().to_string().find("multipart answer is larger than"), std::string::npos)
      << got.error().to_string();
}

TEST_F(TermDataTest, AnswerLongerThanExpectedIsRefusedBeforeItIsReadWhole) {
  // About 1 MiB of stored chunks where 1000 decompressed bytes were promised.
  std::vector<std::vector<std::uint8_t>> contents(64, pattern(16384, 9));
  const std::string body = chunks(contents);
  server_.route("GET", "/long", [body](const RecordedRequest&) {
    return Reply::with_status(200, body);
  });
  auto long_answer = fetch({url("/long")}, {{0, body.size() - 1}}, 1000);
  ASSERT_FALSE(long_answer.ok());
  EXPECT_TRUE(long_answer.error().is<ClientError::Other>());
  EXPECT_EQ(long_answer.error().to_string().rfind(
                "get_file_term_data: expected 1000 uncompressed bytes, got ", 0),
            0u)
      << long_answer.error().to_string();
  // Retried like any size mismatch.
  EXPECT_EQ(server_.request_count("/long"), 3u);
  // No attempt went on reading once the promise was broken.
  std::uint64_t most = 0;
  {
    std::lock_guard lock(mu_);
    for (const auto& p : progress_) most = std::max(most, p[1]);
  }
  EXPECT_LT(most, body.size());

  // The same answer is accepted whole when no size was promised.
  auto any = fetch({url("/long")}, {{0, body.size() - 1}});
  ASSERT_TRUE(any.ok());
  EXPECT_EQ(any->data.size(), 64u * 16384u);
  EXPECT_EQ(any->chunk_offsets.size(), 65u);
}

// The bound on the decoded bytes holds whatever the compression scheme: the chunk that would
// pass the expected size is refused, and the error names the length it would have reached, not
// the length of the whole answer; chunks that end exactly at the bound are taken.
TEST_F(TermDataTest, ChunkPassingTheExpectedSizeIsRefusedWithTheLengthItWouldReach) {
  // Chunks of 60000, 50000 and 40000 bytes: larger than the body's blocks, and below them.
  const std::vector<std::vector<std::uint8_t>> contents = {pattern(60000, 1), pattern(50000, 2),
                                                           pattern(40000, 3)};
  struct Case {
    std::uint64_t expected;
    std::uint64_t got;  // 0: accepted
  };
  const Case cases[] = {
      {150000, 0}, {149999, 150000}, {110000, 150000}, {109999, 110000}, {59999, 60000},
  };
  for (core::CompressionScheme scheme : {core::CompressionScheme::kNone,
                                         core::CompressionScheme::kLZ4,
                                         core::CompressionScheme::kByteGrouping4LZ4}) {
    const std::string body = chunks(contents, scheme);
    const std::string path = "/bound-" + std::string(core::compression_scheme_name(scheme));
    server_.route("GET", path, [body](const RecordedRequest&) {
      return Reply::with_status(200, body);
    });
    for (const Case& c : cases) {
      SCOPED_TRACE(path + " expecting " + std::to_string(c.expected));
      auto got = fetch({url(path)}, {{0, body.size() - 1}}, c.expected);
      if (c.got == 0) {
        ASSERT_TRUE(got.ok()) << got.error().to_string();
        EXPECT_EQ(bytes_of(got->data), concat(contents));
        EXPECT_EQ(got->chunk_offsets, (std::vector<std::uint32_t>{0, 60000, 110000, 150000}));
        continue;
      }
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().to_string(),
                "get_file_term_data: expected " + std::to_string(c.expected) +
                    " uncompressed bytes, got " + std::to_string(c.got));
    }
  }
}

TEST_F(TermDataTest, BytesReceivedAgainAfterARetryAreNotCountedTwice) {
  // One uncompressed chunk of 992 bytes: 1000 bytes on the wire.
  std::string body = chunks({pattern(992, 5)});
  ASSERT_EQ(body.size(), 1000u);
  Reply cut = Reply::with_status(200, body);
  cut.drop_after = 600;
  server_.script("GET", "/vorb", {cut, Reply::with_status(200, body)});
  auto got = fetch({url("/vorb")}, {{0, 999}});
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_EQ(server_.request_count("/vorb"), 2u);
  EXPECT_EQ(progress_sum(), 1000u);
  std::lock_guard lock(mu_);
  ASSERT_FALSE(progress_.empty());
  EXPECT_EQ(progress_.back()[1], 1000u);
  EXPECT_EQ(progress_.back()[2], 1000u);
  for (const auto& p : progress_) {
    EXPECT_GT(p[0], 0u);
    EXPECT_GE(p[2], p[1]);
  }
  // The permit hears the same reports, and the completion with the answer's length.
  std::lock_guard plock(permit_->mu);
  EXPECT_EQ(permit_->partials, progress_);
  EXPECT_THAT(permit_->completions, ElementsAre(std::pair<std::uint64_t, bool>{1000, true}));
}

TEST_F(TermDataTest, ProviderFailuresEndTheCall) {
  server_.route("GET", "/vorb", [](const RecordedRequest&) { return Reply::with_status(200); });

  // Before any request: its own error, the permit freed without a report.
  provider_->fail_retrieve_at = 1;
  auto first = fetch({url("/vorb")}, {{0, 9}});
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().to_string(), "presigned URL unavailable");
  EXPECT_TRUE(permit_->completions.empty());
  EXPECT_TRUE(permit_->destroyed);
  EXPECT_EQ(permit_->starts, 0);

  // Inside an attempt: final, as a middleware error carrying it.
  provider_ = std::make_shared<ProviderLog>();
  permit_ = std::make_shared<PermitLog>();
  provider_->fail_retrieve_at = 2;
  auto attempt = fetch({url("/vorb")}, {{0, 9}});
  ASSERT_FALSE(attempt.ok());
  EXPECT_TRUE(attempt.error().is<ClientError::RequestMiddlewareError>());
  EXPECT_EQ(attempt.error().to_string(), "Request middleware error: presigned URL unavailable");
  EXPECT_EQ(server_.request_count("/vorb"), 0u);
  EXPECT_THAT(permit_->completions, ElementsAre(std::pair<std::uint64_t, bool>{0, false}));

  // A URL that does not parse: final, no request.
  provider_ = std::make_shared<ProviderLog>();
  auto bad = fetch({"no-scheme/vorb"}, {{0, 9}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().to_string(), "Request middleware error: URL parse error: relative URL without a base");
  EXPECT_EQ(provider_->retrieves, 2);

  // A refused URL whose renewal fails: final after that one attempt.
  provider_ = std::make_shared<ProviderLog>();
  provider_->fail_refresh = true;
  server_.route("GET", "/gone", [](const RecordedRequest&) { return Reply::with_status(403); });
  auto refresh = fetch({url("/gone")}, {{0, 9}});
  ASSERT_FALSE(refresh.ok());
  EXPECT_EQ(refresh.error().to_string(), "Request middleware error: refresh refused");
  EXPECT_EQ(server_.request_count("/gone"), 1u);
  EXPECT_EQ(provider_->refreshes, 1);
}

TEST_F(TermDataTest, PresignedUrlsNeverReceiveTheCasToken) {
  // A client with a CAS token: the CAS routes carry it, the object store never sees it.
  auto auth = AuthConfig::maybe_new("cas-token", 4102444800, nullptr);  // year 2100
  ASSERT_TRUE(auth.has_value());
  auto made = RemoteClient::create(ctx_, server_.base_url(), auth, "session", false, nullptr);
  ASSERT_TRUE(made.ok());
  std::shared_ptr<RemoteClient> client = std::move(made).value();
  server_.route_prefix("GET", "/v2/reconstructions/", [](const RecordedRequest&) {
    return Reply::with_status(416);
  });
  server_.route("GET", "/vorb", [](const RecordedRequest&) {
    return Reply::with_status(200, chunks({pattern(10, 1)}));
  });
  ASSERT_TRUE(client->get_reconstruction(core::DataHash(), api::FileRange{0, 1}).ok());
  EXPECT_EQ(server_.requests().back().header("Authorization"), "Bearer cas-token");

  auto got = client->get_file_term_data(
      std::make_unique<ScriptedProvider>(provider_, std::vector<std::string>{url("/vorb")},
                                         std::vector<HttpRange>{{0, 17}}),
      std::make_unique<RecordingPermit>(permit_), nullptr, 10);
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_EQ(server_.requests().back().path, "/vorb");
  EXPECT_EQ(server_.requests().back().header("Authorization"), std::nullopt);
  EXPECT_EQ(server_.requests().back().header("X-Vek-Session-Id"), "session");
}

TEST_F(TermDataTest, ConnectionDroppedMidBodyIsRetriedAsADecodingFailure) {
  // Byte-level: the head promises 18 bytes, 12 arrive, then the connection is reset.
  std::string ten = chunks({pattern(10, 0)});
  std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 18\r\nConnection: close\r\n\r\n";
  test_support::RawHttpResponder responder(
      {{head + ten.substr(0, 12), test_support::RawStep::Then::Reset},
       {head + ten, test_support::RawStep::Then::Close}});
  auto got = fetch({responder.base_url() + "/vorb"}, {{0, 17}}, 10);
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_EQ(bytes_of(got->data), pattern(10, 0));
  EXPECT_EQ(responder.connections(), 2u);
}

}  // namespace
}  // namespace vek::client
