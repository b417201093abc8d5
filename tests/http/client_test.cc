/*
 * Drives the HTTP client against scripted servers and checks what a caller sees of answers,
 * bodies, limits and failures. A test registers a route, sends a request and gets either a
 * transport error with its kind or an answer whose header fields are there while the body may
 * still be on its way. Hence a fault before the end of the header fields shows up in the send, and
 * a later one in reading the body, whole or chunk by chunk. Malformed or cut answers come from a
 * responder that writes given bytes. Tests that stall a body release it once they are done with
 * it.
 */
#include "http/client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "support/http_test_server.h"
#include "support/raw_http_responder.h"

namespace http {
namespace {

using namespace std::chrono_literals;
using test_support::HttpTestServer;
using test_support::RawHttpResponder;
using test_support::RawStep;
using test_support::RefusedPort;
using test_support::Reply;
using Kind = TransportError::Kind;

// Builds a client under the test's own user agent, which replaces one set by the caller. A failure
// is recorded with ADD_FAILURE because the fatal ASSERT macros return without a value and so do
// not compile here.
Client make_client(ClientOptions options = {}) {
  options.user_agent = "vantorel-test/1";
  auto c = Client::create(std::move(options));
  if (!c.ok()) ADD_FAILURE() << c.error().text;
  return std::move(c).value();
}

// GoogleTest makes a new fixture object for each test, so routes and recorded requests do not
// carry over from one test to the next.
class ClientTest : public ::testing::Test {
 protected:
  // Declared before the client, so the client is destroyed first, while the server still exists.
  HttpTestServer server;
  Client client = make_client();

  std::string url(const std::string& path) const { return server.base_url() + path; }
};

// A body read with a ceiling: up to it the whole body, past it a Body error before the rest
// is held.
TEST_F(ClientTest, BodyReadWithACeilingRefusesALongerBody) {
  const std::string body(3u << 20, 'b');
  // Routes keep their own copies of their bodies: only the socket orders the server's copy
  // before the end of the test, and the thread checker does not see that order.
  server.route("GET", "/long",
               [body](const test_support::RecordedRequest&) { return Reply::with_status(200, body); });
  auto whole = client.send(Request("GET", url("/long")));
  ASSERT_TRUE(whole.ok()) << whole.error().text;
  // The ceiling is inclusive: a body of exactly 3 << 20 = 3145728 bytes passes a ceiling of the
  // same number.
  auto fits = whole->read_to_string_at_most(body.size());
  ASSERT_TRUE(fits.ok()) << fits.error().text;
  EXPECT_EQ(fits->size(), body.size());

  auto cut = client.send(Request("GET", url("/long")));
  ASSERT_TRUE(cut.ok()) << cut.error().text;
  // A new answer is used here, since the first one has been read to its end. The 1000 in the error
  // text is the ceiling asked for, not the length of the body.
  auto refused = cut->read_to_string_at_most(1000);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, http::TransportError::Kind::Body);
  EXPECT_EQ(refused.error().text, "response body longer than 1000 bytes");
}

TEST_F(ClientTest, StatusHeadersAndBodyOfAnAnswer) {
  server.route("GET", "/doc", [](const test_support::RecordedRequest&) {
    return Reply::with_status(203, "hello body").header("X-One", "1").header("X-Two", " spaced ");
  });
  auto r = client.send(Request("GET", url("/doc?q=1")).header("X-Custom", "abc"));
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r->status(), 203);
  // Field names are matched without regard to case, and the blanks around a value are not part of
  // it: " spaced " is read as "spaced". A missing field is an empty optional, not an empty string.
  EXPECT_EQ(r->header("x-one"), "1");
  EXPECT_EQ(r->header("X-TWO"), "spaced");
  EXPECT_FALSE(r->header("x-missing"));
  auto body = r->read_to_string();
  ASSERT_TRUE(body.ok()) << body.error().text;
  EXPECT_EQ(*body, "hello body");

  ASSERT_EQ(server.requests().size(), 1u);
  const test_support::RecordedRequest seen = server.requests()[0];
  // The route is registered as /doc yet serves /doc?q=1, and the recorded target keeps the query.
  EXPECT_EQ(seen.target, "/doc?q=1");
  EXPECT_EQ(seen.header("user-agent"), "vantorel-test/1");
  EXPECT_EQ(seen.header("x-custom"), "abc");
}

// Hands out a text in pieces of the given sizes, counting the pieces asked for.
class PiecewiseBody final : public RequestBody {
 public:
  // The sizes are used in turn and start over after the last. The list must not be empty, as it is
  // the divisor of a remainder, and needs a size above zero unless the text is empty, or the end
  // would not be reached.
  PiecewiseBody(std::string text, std::vector<size_t> pieces)
      : text_(std::move(text)), pieces_(std::move(pieces)) {}
  // The length of the whole text however much has been handed out, since it is what the length
  // field announces.
  std::uint64_t size() const override { return text_.size(); }
  // An empty view means an empty piece, and only an empty optional means the end. With 300000
  // bytes and sizes 0, 65536, 1, 100000 the second round reaches 231074, and its last piece is cut
  // to the 68926 bytes left. A piece points into the text held here, so it is valid only as long
  // as this object.
  std::optional<std::string_view> next() override {
    if (at_ >= text_.size()) return std::nullopt;
    size_t n = std::min(pieces_[asked_++ % pieces_.size()], text_.size() - at_);
    std::string_view piece = std::string_view(text_).substr(at_, n);
    at_ += n;
    return piece;
  }
  size_t asked() const { return asked_; }

 private:
  std::string text_;
  std::vector<size_t> pieces_;
  size_t at_ = 0;
  size_t asked_ = 0;
};

TEST_F(ClientTest, PostSendsTheBodyPieceByPieceWithItsLength) {
  server.route("POST", "/upload", [](const test_support::RecordedRequest& r) {
    return Reply::with_status(200, std::to_string(r.body.size()));
  });
  struct Case {
    std::string text;
    std::vector<size_t> pieces;
  };
  const Case cases[] = {
      {"", {1}},
      {"abc", {1}},
      {std::string(300000, 'z'), {0, 65536, 1, 100000}},  // empty pieces are skipped
  };
  for (const Case& c : cases) {
    // A new body for each row, because the read position does not go back to the start.
    auto body = std::make_shared<PiecewiseBody>(c.text, c.pieces);
    auto r = client.send(Request("POST", url("/upload")).body(body));
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(r->status(), 200);
    EXPECT_EQ(r->read_to_string().value(), std::to_string(c.text.size()));
    const test_support::RecordedRequest seen = server.requests().back();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.body.size(), c.text.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print two texts of 300000 bytes.
    EXPECT_TRUE(seen.body == c.text);
    EXPECT_EQ(seen.header("Content-Length"), std::to_string(c.text.size()));
    // The body goes out without an Expect field asking for a 100 Continue first, and no content
    // type is made up for a caller who gave none.
    EXPECT_EQ(seen.header("Expect"), std::nullopt);
    EXPECT_EQ(seen.header("Content-Type"), std::nullopt);
  }
}

TEST_F(ClientTest, HeadAnswersWithoutBody) {
  server.route("GET", "/f", [](const auto&) { return Reply::with_status(200, "0123456789"); });
  auto r = client.send(Request("HEAD", url("/f")));
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r->status(), 200);
  // An answer to HEAD announces the length that GET would have, 10 here, but carries no body. The
  // client must therefore not wait for ten bytes or report the empty body as cut short.
  EXPECT_EQ(r->header("content-length"), "10");
  auto body = r->read_to_string();
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body, "");
}

// A request sent again (as a retry does) sends its whole body again.
TEST_F(ClientTest, ARequestSentTwiceSendsItsBodyBothTimes) {
  server.route("POST", "/again", [](const auto&) { return Reply::with_status(200, "ok"); });
  // The request is const and sent twice, so sending must not use up the body it holds.
  const Request request = Request("POST", url("/again")).body(std::string(100'000, 'b'));
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    auto r = client.send(request);
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(r->status(), 200);
    EXPECT_EQ(server.requests().back().body, std::string(100'000, 'b'));
  }
}

TEST_F(ClientTest, ABodyIsSentWithItsMethod) {
  server.route("POST", "/in", [](const auto&) { return Reply::with_status(201, "stored"); });
  server.route("PUT", "/in", [](const auto&) { return Reply::with_status(204); });
  // The zero byte in the middle shows that the body is sent by length: all 14 bytes must arrive,
  // not just the 9 before it.
  const std::string payload = std::string("{\"k\":\"v\"}") + std::string(1, '\0') + "tail";
  for (const char* method : {"POST", "PUT"}) {
    SCOPED_TRACE(method);
    auto r = client.send(
        Request(method, url("/in")).header("Content-Type", "application/json").body(payload));
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(r->status(), std::string(method) == "POST" ? 201 : 204);
    const test_support::RecordedRequest seen = server.requests().back();
    EXPECT_EQ(seen.method, method);
    EXPECT_EQ(seen.body, payload);
    EXPECT_EQ(seen.header("content-type"), "application/json");
  }
}

TEST_F(ClientTest, ARequestTimeoutEndsAnUnansweredTransfer) {
  server.route("GET", "/slow", [](const auto&) {
    Reply r = Reply::with_status(200, "late");
    r.delay = HttpTestServer::kMaxWait;
    return r;
  });
  // The limit of 50 ms is far below the server's delay, so the error comes from the send itself,
  // before there is an answer to read.
  auto r = client.send(Request("GET", url("/slow")).timeout(50ms));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, Kind::Timeout);
}

TEST_F(ClientTest, RedirectsAreFollowedOnlyWhenAsked) {
  server.route("GET", "/old", [](const auto&) {
    return Reply::with_status(302, "moved body").header("Location", "/new");
  });
  server.route("GET", "/new", [](const auto&) { return Reply::with_status(200, "new body"); });

  // The fixture's client keeps the default options, which follow redirects; the relative location
  // is resolved against the first URL.
  auto followed = client.send(Request("GET", url("/old")));
  ASSERT_TRUE(followed.ok()) << followed.error().text;
  EXPECT_EQ(followed->status(), 200);
  EXPECT_EQ(followed->effective_url(), url("/new"));
  EXPECT_EQ(*followed->read_to_string(), "new body");  // not the redirect's own body

  ClientOptions no_follow;
  no_follow.follow_redirects = false;
  Client plain = make_client(no_follow);
  // With following switched off a 302 is an ordinary answer, not an error, and its own fields and
  // body stay readable.
  auto seen = plain.send(Request("GET", url("/old")));
  ASSERT_TRUE(seen.ok()) << seen.error().text;
  EXPECT_EQ(seen->status(), 302);
  EXPECT_EQ(seen->header("location"), "/new");
  EXPECT_EQ(*seen->read_to_string(), "moved body");
}

TEST_F(ClientTest, EndlessRedirectsAreARedirectFailure) {
  server.route("GET", "/loop",
               [](const auto&) { return Reply::with_status(301).header("Location", "/loop"); });
  ClientOptions o;
  o.max_redirects = 3;
  auto r = make_client(o).send(Request("GET", url("/loop")));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, Kind::Redirect) << r.error().text;
  // The limit counts redirects, not requests: the first request plus three followed redirects make
  // four.
  EXPECT_EQ(server.request_count("/loop"), 4u);
}

TEST_F(ClientTest, ByteRangesAreServedAndRefused) {
  server.route("GET", "/blob", [](const auto&) {
    Reply r = Reply::with_status(200, "0123456789");
    r.serve_ranges = true;
    return r;
  });
  struct Case {
    std::string range;
    int status;
    std::string body;
    std::string content_range;
  };
  // The body has offsets 0 to 9. An open end runs to 9, a suffix of 3 starts at 10 - 3 = 7, and an
  // end of 100 is clipped to 9. A start at 10 lies past the last byte, which gives 416 and only
  // the total length.
  const Case cases[] = {
      {"bytes=2-4", 206, "234", "bytes 2-4/10"}, {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-3", 206, "789", "bytes 7-9/10"},  {"bytes=8-100", 206, "89", "bytes 8-9/10"},
      {"bytes=10-12", 416, "", "bytes */10"},
  };
  for (const Case& c : cases) {
    auto r = client.send(Request("GET", url("/blob")).header("Range", c.range));
    // A 416 is still a complete answer, so the send succeeds and the status tells the refusal.
    ASSERT_TRUE(r.ok()) << c.range << ": " << r.error().text;
    EXPECT_EQ(r->status(), c.status) << c.range;
    EXPECT_EQ(r->header("content-range"), c.content_range) << c.range;
    EXPECT_EQ(*r->read_to_string(), c.body) << c.range;
  }
}

TEST_F(ClientTest, ALargeBodyArrivesWholeThroughASmallQueue) {
  std::string big(3 * 1024 * 1024 + 17, '\0');
  // The pattern repeats every 251 bytes, a prime, so chunks of a power-of-two size do not line up
  // with it and a lost or swapped chunk changes the result.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) % 251);
  server.route("GET", "/big", [big](const auto&) { return Reply::with_status(200, big); });
  ClientOptions o;
  o.body_queue_chunks = 2;
  // The client is a temporary that is gone after this statement, so the answer must be able to go
  // on delivering its body without it.
  auto r = make_client(o).send(Request("GET", url("/big")));
  ASSERT_TRUE(r.ok()) << r.error().text;
  size_t chunks = 0;
  std::string got;
  for (;;) {
    BodyRead b = r->next_chunk(5s);
    ASSERT_NE(b.status, BodyRead::Status::TimedOut);
    // The error is only read when the assertion fails, that is when the status is Failed; for
    // other chunks the streamed part is not evaluated.
    ASSERT_NE(b.status, BodyRead::Status::Failed) << b.error->text;
    if (b.status == BodyRead::Status::End) break;
    ASSERT_FALSE(b.bytes.empty());
    got += b.bytes;
    ++chunks;
  }
  EXPECT_EQ(got.size(), big.size());
  EXPECT_TRUE(got == big);
  // More chunks than the queue holds means that the transfer had to go on as the reader made room.
  EXPECT_GT(chunks, 2u);
}

// Gathered bodies: chunks up to the configured size, their storage given back
// and filled again, and bytes that came before a stall handed over without
// waiting for more.
TEST_F(ClientTest, GatheredChunksArriveWholeAndNothingIsHeldBackBeforeAStall) {
  std::string big(1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) % 251);
  server.route("GET", "/big", [big](const auto&) { return Reply::with_status(200, big); });
  server.route("GET", "/stall", [](const auto&) {
    Reply r = Reply::with_status(200, std::string(1000, 'x'));
    r.stall_after = 100;
    return r;
  });
  ClientOptions o;
  o.body_chunk_bytes = 64 * 1024;
  o.receive_buffer_bytes = 256 * 1024;
  o.body_queue_chunks = 2;
  const Client gathering = make_client(o);

  auto r = gathering.send(Request("GET", url("/big")));
  ASSERT_TRUE(r.ok()) << r.error().text;
  std::string got;
  size_t chunks = 0;
  for (;;) {
    BodyRead b = r->next_chunk(5s);
    ASSERT_NE(b.status, BodyRead::Status::TimedOut);
    ASSERT_NE(b.status, BodyRead::Status::Failed) << b.error->text;
    if (b.status == BodyRead::Status::End) break;
    ASSERT_FALSE(b.bytes.empty());
    EXPECT_LE(b.bytes.size(), o.body_chunk_bytes);
    got += b.bytes;
    ++chunks;
    // The bytes are appended first, because moving them out gives their storage away for a later
    // chunk to fill.
    r->recycle(std::move(b.bytes));
  }
  EXPECT_TRUE(got == big);
  // 1048593 / 65536 is 16 in whole numbers, the least count possible with chunks of at most 64
  // KiB.
  EXPECT_GE(chunks, big.size() / o.body_chunk_bytes);

  auto stalled = gathering.send(Request("GET", url("/stall")));
  ASSERT_TRUE(stalled.ok()) << stalled.error().text;
  std::string before_stall;
  // How the 100 bytes are split into chunks is left open. A time-out inside this loop would mean
  // that bytes already received were held back to fill a larger chunk.
  while (before_stall.size() < 100) {
    BodyRead b = stalled->next_chunk(5s);
    ASSERT_EQ(b.status, BodyRead::Status::Chunk) << "after " << before_stall.size() << " bytes";
    before_stall += b.bytes;
  }
  EXPECT_EQ(before_stall, std::string(100, 'x'));
  EXPECT_EQ(stalled->next_chunk(300ms).status, BodyRead::Status::TimedOut);
  // Cancelled before the release, so the transfer ends with the other 900 bytes still unsent.
  stalled->cancel();
  server.release_stalls();
}

// Chunk storage a reader gives back serves the client's later transfers, not
// only the one it came from.
TEST_F(ClientTest, ChunkStorageGivenBackServesTheClientsNextTransfer) {
  const std::string blocks(256 * 1024, 'b');
  server.route("GET", "/blocks", [blocks](const auto&) { return Reply::with_status(200, blocks); });
  ClientOptions o;
  o.body_chunk_bytes = 64 * 1024;
  o.body_queue_chunks = 2;
  const Client gathering = make_client(o);

  auto first = gathering.send(Request("GET", url("/blocks")));
  ASSERT_TRUE(first.ok()) << first.error().text;
  // Addresses of the chunk storage, used only for comparison and not read through. Each must be
  // noted before the chunk is moved away.
  std::set<const char*> given_back;
  size_t got = 0;
  for (;;) {
    BodyRead b = first->next_chunk(5s);
    ASSERT_TRUE(b.status == BodyRead::Status::Chunk || b.status == BodyRead::Status::End);
    if (b.status == BodyRead::Status::End) break;
    got += b.bytes.size();
    given_back.insert(b.bytes.data());
    first->recycle(std::move(b.bytes));
  }
  EXPECT_EQ(got, blocks.size());

  // The first answer is still held; its transfer is over.
  auto second = gathering.send(Request("GET", url("/blocks")));
  ASSERT_TRUE(second.ok()) << second.error().text;
  BodyRead b = second->next_chunk(5s);
  ASSERT_EQ(b.status, BodyRead::Status::Chunk);
  EXPECT_EQ(given_back.count(b.bytes.data()), 1u) << "the block was allocated anew";
  // Only the address of the first chunk matters, so the rest of the body is given up.
  second->cancel();
}

// An answer wanted for its header fields alone: its body is let go of unread,
// and once the transfer is done the next request goes over the same
// connection, also when the body arrives only after the reader let go of it.
TEST(ClientConnectionTest, AnAnswerWhoseBodyIsDiscardedLeavesItsConnectionToTheNext) {
  HttpTestServer keep(HttpTestServer::Options{.keep_alive = true});
  keep.route("GET", "/probe", [](const auto&) {
    Reply r = Reply::with_status(302, "Found. Redirecting to /elsewhere");
    r.header("Location", "/elsewhere");
    r.stall_after = 0;  // the body follows only once released
    return r;
  });
  keep.route("GET", "/next", [](const auto&) { return Reply::with_status(200, "next"); });
  ClientOptions o;
  o.follow_redirects = false;
  o.body_chunk_bytes = 64 * 1024;
  const Client c = make_client(o);

  auto probe = c.send(Request("GET", keep.base_url() + "/probe"));
  ASSERT_TRUE(probe.ok()) << probe.error().text;
  EXPECT_EQ(probe->status(), 302);
  EXPECT_EQ(probe->header("location"), "/elsewhere");
  // The order matters: the body is let go of first and released by the server afterwards, so it
  // arrives with no reader. Waiting for the end of the transfer then frees the connection; a
  // request sent earlier would find it busy.
  probe->discard_body();
  keep.release_stalls();
  ASSERT_TRUE(probe->wait_finished(10s));
  // A discarded body reads as ended, not as failed or cancelled.
  EXPECT_EQ(probe->next_chunk().status, BodyRead::Status::End);

  auto next = c.send(Request("GET", keep.base_url() + "/next"));
  ASSERT_TRUE(next.ok()) << next.error().text;
  auto text = next->read_to_string();
  ASSERT_TRUE(text.ok()) << text.error().text;
  EXPECT_EQ(*text, "next");
  // A loaded machine may pause longer than the server keeps an idle connection.
  EXPECT_EQ(keep.connections_opened_early(), 0u) << keep.connection_count() << " connections";
}

TEST_F(ClientTest, RequestsThatCannotBeSentFailBeforeAnyIo) {
  // Each row breaks one part of the request: a line break in a value or URL would start a field of
  // its own, a blank would split the method, URL or field name, and the last two are no HTTP URLs.
  // All must fail as Build errors.
  const Request bad[] = {
      Request("GET", url("/x")).header("X-Evil", "a\r\nInjected: 1"),
      Request("GET", url("/x")).header("Bad Name", "v"),
      Request("GET", url("/x\r\nInjected: 1")),
      Request("GET", url("/a b")),
      Request("G ET", url("/x")),
      Request("GET", "not a url"),
      Request("GET", "ftp://127.0.0.1/x"),
  };
  for (const Request& req : bad) {
    auto r = client.send(req);
    ASSERT_FALSE(r.ok()) << req.describe();
    EXPECT_EQ(r.error().kind, Kind::Build) << req.describe() << " -> " << r.error().text;
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(ClientFaultTest, ConnectionRefusedIsAConnectFailure) {
  // Kept in a variable so that the port stays reserved for as long as the client tries it.
  RefusedPort port;
  auto r = make_client().send(Request("GET", port.base_url() + "/x"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, Kind::Connect) << r.error().text;
}

TEST(ClientFaultTest, ByteLevelFaultsBeforeAndAfterTheHeaders) {
  struct Case {
    const char* name;
    RawStep step;
    bool answered;  // whether the header fields arrive
    Kind kind;
  };
  // The kind depends on how far the answer got: a fault before the header block is complete is a
  // Send error, a later one a Body error. The short bodies deliver 4 of 10 announced bytes, and
  // the chunked one 2 of 4.
  const Case cases[] = {
      {"closed without a byte", RawStep{"", RawStep::Then::Close}, false, Kind::Send},
      {"reset without a byte", RawStep{"", RawStep::Then::Reset}, false, Kind::Send},
      {"garbage status line", RawStep{"SPDY/9 what\r\n\r\n", RawStep::Then::Close}, false,
       Kind::Send},
      {"header block cut", RawStep{"HTTP/1.1 200 OK\r\nContent-Le", RawStep::Then::Close}, false,
       Kind::Send},
      {"body shorter than announced",
       RawStep{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123", RawStep::Then::Close}, true,
       Kind::Body},
      {"body reset",
       RawStep{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123", RawStep::Then::Reset}, true,
       Kind::Body},
      {"chunked body cut",
       RawStep{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nab",
               RawStep::Then::Close},
       true, Kind::Body},
  };
  // One client serves all rows, so a broken transfer must not spoil the one after it.
  Client client = make_client();
  for (const Case& c : cases) {
    RawStep step = c.step;
    // The fault after the header fields comes once the client has them.
    step.wait_for_release = c.answered;
    RawHttpResponder raw({step});
    auto r = client.send(Request("GET", raw.base_url() + "/x"));
    if (!c.answered) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().kind, c.kind) << c.name << ": " << r.error().text;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text;
    EXPECT_EQ(r->status(), 200) << c.name;
    // Released only after the send has returned: a reset that came along with the header fields
    // could make the system drop them unread, and the fault would then count as a Send error.
    raw.release();
    auto body = r->read_to_string();
    ASSERT_FALSE(body.ok()) << c.name << " read as complete";
    EXPECT_EQ(body.error().kind, c.kind) << c.name << ": " << body.error().text;
  }
}

TEST(ClientFaultTest, InterimAnswersAreSkipped) {
  // Both answers arrive in one piece. Status, reason, fields and body must all come from the
  // second, as a 1xx answer only precedes the final one.
  RawHttpResponder raw(
      {RawStep{"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 Fine\r\nX-Final: yes\r\n"
               "Content-Length: 2\r\n\r\nok",
               RawStep::Then::Close}});
  auto r = make_client().send(Request("GET", raw.base_url() + "/x"));
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r->status(), 200);
  EXPECT_EQ(r->reason(), "Fine");
  EXPECT_EQ(r->header("x-final"), "yes");
  EXPECT_EQ(*r->read_to_string(), "ok");
}

TEST_F(ClientTest, AStalledBodyIsDetectedAndCancelled) {
  server.route("GET", "/stall", [](const auto&) {
    Reply r = Reply::with_status(200, std::string(1000, 'x'));
    r.stall_after = 100;
    return r;
  });
  auto r = client.send(Request("GET", url("/stall")));
  ASSERT_TRUE(r.ok()) << r.error().text;

  size_t got = 0;
  BodyRead b;
  // The first 100 bytes arrive, then nothing: the reader's time-out reports it.
  for (int i = 0; i < 100; ++i) {
    b = r->next_chunk(300ms);
    if (b.status != BodyRead::Status::Chunk) break;
    got += b.bytes.size();
  }
  ASSERT_EQ(b.status, BodyRead::Status::TimedOut);
  EXPECT_EQ(got, 100u);
  // The reader's time-out ends just that one wait; the transfer itself is still running.
  EXPECT_FALSE(r->wait_finished(0ms));

  // Cancelling ends the transfer without the server letting go.
  r->cancel();
  EXPECT_TRUE(r->wait_finished(5s));
  b = r->next_chunk(1s);
  // After a cancel the body must report a failure rather than an end, or the 100 bytes would pass
  // for the whole body.
  ASSERT_EQ(b.status, BodyRead::Status::Failed);
  EXPECT_EQ(b.error->kind, Kind::Cancelled);
  server.release_stalls();
}

TEST_F(ClientTest, AStopRequestEndsTheWaitForTheHeaders) {
  server.route("GET", "/slow", [](const auto&) {
    Reply r = Reply::with_status(200, "late");
    r.delay = HttpTestServer::kMaxWait;
    return r;
  });
  std::stop_source stop;
  // Waits until the server has the request, so that the stop hits the wait for the answer and not
  // the time before sending. The thread is joined at the end of the scope, before the stop source
  // it refers to is destroyed.
  std::jthread stopper([&] {
    server.wait_for_requests(1, 5s);
    stop.request_stop();
  });
  // Without the stop the answer would come, after the delay.
  auto r = client.send(Request("GET", url("/slow")), stop.get_token());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, Kind::Cancelled);
}

TEST_F(ClientTest, AStopRequestEndsAWaitForTheBody) {
  server.route("GET", "/stall", [](const auto&) {
    Reply r = Reply::with_status(200, "abcdef");
    r.stall_after = 0;
    return r;
  });
  auto r = client.send(Request("GET", url("/stall")));
  ASSERT_TRUE(r.ok()) << r.error().text;
  std::stop_source stop;
  std::jthread stopper([&] {
    // The header fields have arrived but no body byte will; the pause gives the main thread time
    // to enter its read.
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  auto body = r->read_to_string(stop.get_token());
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error().kind, Kind::Cancelled);
  server.release_stalls();
}

// The read time-out: a server that never answers, one that stalls part-way
// through the body and one that trickles bytes below the low-speed limit each
// end the transfer with a Timeout, long before the server would have let go.
TEST_F(ClientTest, ReadTimeoutEndsSilentStalledAndTricklingServers) {
  const std::string body(2000, 'b');
  struct Case {
    const char* name;
    std::function<void(Reply&)> fault;
    bool answered;  // whether the header fields arrive before the time-out
  };
  const Case cases[] = {
      {"never sends the header fields", [](Reply& r) { r.delay = HttpTestServer::kMaxWait; },
       false},
      {"stalls half-way through the body", [&](Reply& r) { r.stall_after = body.size() / 2; },
       true},
      {"trickles below the low-speed limit", [](Reply& r) { r.trickle_after = 10; }, true},
  };
  ClientOptions o;
  o.read_timeout = 500ms;
  Client bounded = make_client(o);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Registering the same path again gives each row its own fault on an otherwise equal answer.
    server.route("GET", "/faulty", [&](const auto&) {
      Reply r = Reply::with_status(200, body);
      c.fault(r);
      return r;
    });
    auto r = bounded.send(Request("GET", url("/faulty")));
    if (!c.answered) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind, Kind::Timeout) << r.error().text;
      EXPECT_EQ(r.error().text, "Operation timed out: no data received for 500 ms");
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().text;
    // The header fields came in time, so the time-out shows up in the read. Part of the body has
    // arrived by then, 1000 of 2000 bytes in the stalled row, and must not be returned as
    // complete.
    auto read = r->read_to_string();
    ASSERT_FALSE(read.ok()) << "read as complete";
    EXPECT_EQ(read.error().kind, Kind::Timeout) << read.error().text;
  }
  server.release_stalls();
}

TEST_F(ClientTest, ARequestsReadTimeoutReplacesTheClientsAndSpeedCountsPerWindow) {
  server.route("GET", "/trickle", [](const auto&) {
    Reply r = Reply::with_status(200, std::string(60, 't'));
    r.trickle_after = 0;  // about 100 bytes a second
    return r;
  });
  // Above a low-speed limit of 10 bytes a second the trickle is a flowing
  // transfer, and the client's 500 ms window is the one in force.
  ClientOptions slow_ok;
  // Sixty bytes at about 100 a second take some 600 ms, longer than the window. The transfer
  // passes because the window limits the speed and not the total time: about 50 bytes arrive in
  // it, where 10 a second ask for 5.
  slow_ok.read_timeout = 500ms;
  slow_ok.low_speed_limit = 10;
  auto flowing = make_client(slow_ok).send(Request("GET", url("/trickle")));
  ASSERT_TRUE(flowing.ok()) << flowing.error().text;
  auto whole = flowing->read_to_string();
  ASSERT_TRUE(whole.ok()) << whole.error().text;
  EXPECT_EQ(*whole, std::string(60, 't'));

  // The same trickle under the default limit is too slow; the request's own
  // window applies to a client that has none.
  auto cut = client.send(Request("GET", url("/trickle")).read_timeout(300ms));
  ASSERT_TRUE(cut.ok()) << cut.error().text;
  auto partial = cut->read_to_string();
  ASSERT_FALSE(partial.ok());
  EXPECT_EQ(partial.error().kind, Kind::Timeout);
  // The 307 bytes are the speed limit scaled to the window, in line with 1024 a second times 0.3 s
  // = 307.2. The trickle moves only about 30 bytes in that time.
  EXPECT_EQ(partial.error().text, "Operation too slow: less than 307 bytes moved in 300 ms");
}

TEST_F(ClientTest, AReaderThatFallsBehindIsNotTakenForAStall) {
  const std::string big(2 * 1024 * 1024, 'r');
  server.route("GET", "/big", [big](const auto&) { return Reply::with_status(200, big); });
  ClientOptions o;
  // Long enough for a loaded machine to deliver the answer's start in time.
  o.read_timeout = 1s;
  // More than the queued chunks per window, so that the pause cannot hide
  // behind the bytes received just before it.
  o.low_speed_limit = 256 * 1024;
  o.body_queue_chunks = 2;
  auto r = make_client(o).send(Request("GET", url("/big")));
  ASSERT_TRUE(r.ok()) << r.error().text;
  BodyRead first = r->next_chunk(5s);
  ASSERT_EQ(first.status, BodyRead::Status::Chunk);
  // The queue is full while the reader is busy elsewhere, for longer than the
  // window: the transfer waits for it instead of failing.
  std::this_thread::sleep_for(3s);
  // Reading continues after the chunk already taken, so the two parts together must make up the 2
  // MiB.
  auto rest = r->read_to_string();
  ASSERT_TRUE(rest.ok()) << rest.error().text;
  EXPECT_EQ(first.bytes.size() + rest->size(), big.size());
}

TEST(RequestTest, SensitiveValuesAreNeverShown) {
  Request req("GET", "http://127.0.0.1/x");
  req.sensitive_header("authorization", "Bearer secret-token").header("X-Plain", "visible");
  std::string shown = req.describe();
  // Searches for a part of the value, so that a description showing it without the word Bearer
  // would be caught too. The field's name stays visible, and ordinary fields are shown in full.
  EXPECT_EQ(shown.find("secret-token"), std::string::npos) << shown;
  EXPECT_NE(shown.find("authorization: [redacted]"), std::string::npos) << shown;
  EXPECT_NE(shown.find("X-Plain: visible"), std::string::npos) << shown;
}

}  // namespace
}  // namespace http
