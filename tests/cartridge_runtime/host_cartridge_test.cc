// Host frame mode end to end: the test host starts a cartridge process built on
// the real runtime (host_cartridge_main.cc) and speaks the frame protocol with
// it over pipes. The host checks every frame the cartridge sends (sequence
// numbers, one terminal frame per request and nothing after it, chunk indexes,
// checksums, credit); each test ends by taking those violations, which must be
// none.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/fnv1a.h"
#include "support/test_host.h"
#include "trevik/cbor_writer.h"
#include "urn/cap_urn.h"

namespace trevik::cartridge_runtime {
namespace {

using test_support::Argument;
using test_support::ChildSpec;
using test_support::Millis;
using test_support::Response;
using test_support::TestHost;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The URNs are matched as exact text where it matters: the peer tests recognise the cartridge's
// own outgoing call by comparing its cap with kEcho, so that string must stay the one the peer op
// calls.
constexpr const char* kEcho = "cap:in=media:;op=echo;out=media:";
constexpr const char* kEmit = "cap:in=media:;op=emit;out=media:";
constexpr const char* kWait = "cap:in=media:;op=wait;out=media:";
constexpr const char* kWaitOne = "cap:in=media:;op=wait-one;out=media:";
constexpr const char* kFail = "cap:in=media:;op=fail;out=media:";
constexpr const char* kTwo = "cap:in=media:;op=two;out=media:";
constexpr const char* kPeer = "cap:in=media:;op=peer;out=media:";
constexpr const char* kReadFile = R"(cap:in="media:textable";op=read-file;out="media:textable")";
constexpr const char* kStray = "cap:in=media:;op=stray;out=media:";

// Holds one cartridge process at a time in host_. The helpers use ASSERT macros, which return only
// from the helper itself, so a test carries on after a failed start() or open(). The usual order
// is open(), requests, then finish_cleanly() last, because closing the input ends the
// conversation.
class HostCartridgeTest : public ::testing::Test {
 protected:
  // Starts the cartridge; the handshake is left to the test.
  void start() {
    // HOST_CARTRIDGE_PATH is a macro that must be defined at compile time. Calling start() again,
    // as the table-driven tests do, replaces the previous host.
    auto started = TestHost::start(ChildSpec{.path = HOST_CARTRIDGE_PATH, .args = {}, .env = {}});
    ASSERT_TRUE(started.ok()) << started.error();
    host_ = std::move(started).value();
  }

  // Starts the cartridge, handshake with `offer`, then POLICY "full".
  void open(const Limits& offer = TestHost::kDefaultOffer) {
    start();
    // A fatal failure in start() does not stop this function, so the pointer is checked before it
    // is used.
    ASSERT_TRUE(host_);
    auto limits = host_->hello(offer);
    ASSERT_TRUE(limits.ok()) << limits.error();
    ASSERT_TRUE(host_->send_policy(NetworkPolicy::Full).ok());
  }

  // The first frame of `id` whose type is `type`, waiting for it.
  std::optional<Frame> await_frame(const MessageId& id, FrameType type,
                                   Millis timeout = test_support::kDefaultTimeout) {
    // The search runs over everything received so far, so a frame that came before the call is
    // found too. The result is a copy, and it stays empty when the timeout passes.
    std::optional<Frame> found;
    host_->wait_until(
        [&] {
          for (const Frame& f : host_->received()) {
            if (f.id == id && f.frame_type == type) {
              found = f;
              return true;
            }
          }
          return false;
        },
        timeout);
    return found;
  }

  // Counts what has been received up to now and does not wait; to wait for a number, call it
  // inside wait_until. Each comparison adds 0 or 1.
  size_t count(const MessageId& id, FrameType type) const {
    size_t n = 0;
    for (const Frame& f : host_->received()) n += f.id == id && f.frame_type == type;
    return n;
  }

  // Closes the input, reads everything, waits for the exit: 0 expected, and
  // no protocol violation.
  void finish_cleanly() {
    auto exit = host_->finish();
    ASSERT_TRUE(exit) << "the cartridge did not exit; stderr:\n" << host_->stderr_text();
    EXPECT_TRUE(exit->exited_with(0)) << *exit << "\n" << host_->stderr_text();
    // Violations are taken after the exit, so that frames sent while the cartridge was shutting
    // down are covered as well.
    EXPECT_THAT(host_->take_violations(), IsEmpty());
  }

  // An absent level and one that is not text both give an empty string, so a comparison with a
  // real level fails instead of dereferencing null.
  static std::string log_level(const Frame& f) {
    const CborValue* v = f.meta_value("level");
    return v != nullptr && v->as_text() != nullptr ? *v->as_text() : "";
  }

  static Argument value(CborValue v) { return Argument{"media:", {std::move(v)}}; }

  std::unique_ptr<TestHost> host_;
};

// ---- Start-up and handshake.

TEST_F(HostCartridgeTest, HandshakeNegotiatesTheSmallerLimits) {
  struct Case {
    const char* name;
    Limits offer;
    Limits want;
  };
  // The result is the smaller value field by field. The first offer is above the cartridge's
  // limits everywhere, so the result shows those limits; in the second, 4,096 beats 262,144 and 8
  // beats 32, while the frame size still comes from the cartridge.
  const Case cases[] = {
      {"host offers more", {16'777'216, 1'048'576, 1'000, 100}, {3'670'016, 262'144, 64, 32}},
      {"small chunk and credit", {16'777'216, 4'096, 64, 8}, {3'670'016, 4'096, 64, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A handshake happens once per process, so each case gets a new one.
    start();
    auto limits = host_->hello(c.offer);
    ASSERT_TRUE(limits.ok()) << limits.error();
    EXPECT_EQ(*limits, c.want);
    finish_cleanly();
  }
}

TEST_F(HostCartridgeTest, ARefusedHandshakeEndsTheProcessWithStatusOne) {
  // Builds the HELLO by hand from any set of keys, so that a test can send values a well-behaved
  // host would not.
  auto hello = [](std::map<std::string, uint64_t> values) {
    Frame f(FrameType::Hello, MessageId::uint(0));
    Meta meta;
    for (const auto& [k, v] : values) meta.emplace(k, CborValue::uint(v));
    f.meta = std::move(meta);
    return f;
  };
  const std::map<std::string, uint64_t> good = {{"version", 6},
                                                {"max_frame", 3'670'016},
                                                {"max_chunk", 262'144},
                                                {"max_reorder_buffer", 64},
                                                {"initial_credit", 32}};
  // Changes one key of a good HELLO, or removes it when no value is given. The other keys stay
  // valid, so the refusal can only come from the key under test.
  auto with = [&](const char* key, std::optional<uint64_t> v) {
    auto values = good;
    if (v) {
      values[key] = *v;
    } else {
      values.erase(key);
    }
    return hello(values);
  };
  struct Case {
    const char* name;
    // When empty, nothing is sent and the cartridge meets the end of its input straight away.
    std::optional<Frame> first;
    std::string want;
  };
  // The wanted texts are only the tail of the message; the common prefix is added at the check. A
  // max_chunk of 0 is reported in the same words as an absent one.
  const Case cases[] = {
      {"input ends first", std::nullopt, "connection closed before receiving HELLO"},
      {"REQ first", Frame::req(MessageId::uint(1), kEcho, {}, "application/cbor").value(),
       "expected HELLO, got Req"},
      {"version 5", with("version", 5), "protocol version mismatch: ours 6, theirs 5"},
      {"no initial credit", with("initial_credit", std::nullopt),
       "HELLO missing required initial_credit"},
      // Writers could never send a byte with a maximum chunk of 0.
      {"max_chunk 0", with("max_chunk", 0), "HELLO missing required max_chunk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    if (c.first) {
      ASSERT_TRUE(host_->send_raw(*c.first).ok());
    }
    // For the case without a first frame this is the trigger itself. The exit is awaited directly
    // because finish_cleanly() expects status 0.
    host_->close_stdin();
    auto exit = host_->wait_exit();
    ASSERT_TRUE(exit);
    EXPECT_TRUE(exit->exited_with(1)) << *exit;
    EXPECT_THAT(host_->stderr_text(),
                HasSubstr("Runtime error: CBOR error: Handshake failed: " + c.want));
    // A refusal is told on standard error only: the host gets no HELLO reply and no ERR frame.
    EXPECT_TRUE(host_->received().empty());
  }
}

TEST_F(HostCartridgeTest, StrayStandardOutputLandsOnStandardError) {
  open();
  auto id = host_->request(kStray, {});
  ASSERT_TRUE(id.ok()) << id.error();
  // Frames are length-prefixed, so stray bytes among them would spoil the framing. A whole
  // response with its one value shows that the frame stream stayed intact.
  Response response = host_->collect(*id);
  ASSERT_TRUE(response.end) << host_->stderr_text();
  ASSERT_EQ(response.streams.size(), 1u);
  EXPECT_EQ(response.streams[0].values, std::vector<CborValue>{CborValue::text("done")});
  finish_cleanly();
  // Checked after the exit, when the cartridge can write no more to standard error.
  EXPECT_THAT(host_->stderr_text(), HasSubstr("stray output from an op"));
}

// ---- Requests and their refusals.

TEST_F(HostCartridgeTest, BeforeThePolicyOnlyIdentityIsServed) {
  // start() and hello() are used in place of open(), because open() would also send the policy.
  start();
  ASSERT_TRUE(host_->hello().ok());
  auto refused = host_->request(kEcho, {value(CborValue::uint(1))});
  ASSERT_TRUE(refused.ok());
  Response r = host_->collect(*refused);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->error_code(), "PROTOCOL_VIOLATION");

  // This URN names the identity cap, which needs no policy and gives its argument back. It runs on
  // the same connection, so the refusal before it did not end the session.
  auto identity = host_->request("cap:effect=none", {value(CborValue::text("x"))});
  ASSERT_TRUE(identity.ok());
  r = host_->collect(*identity);
  ASSERT_TRUE(r.end) << host_->stderr_text();
  ASSERT_EQ(r.streams.size(), 1u);
  EXPECT_EQ(r.streams[0].values, std::vector<CborValue>{CborValue::text("x")});
  finish_cleanly();
}

TEST_F(HostCartridgeTest, BadRequestsAreRefusedWithTheirCodes) {
  open();
  struct Case {
    const char* name;
    Frame req;
    const char* code;
  };
  // Built without Frame::req, which takes a cap, so that the frame has none.
  Frame no_cap(FrameType::Req, MessageId::uint(11));
  // A REQ with even one payload byte is refused; arguments travel in frames of their own after an
  // empty REQ.
  Frame payload = Frame::req(MessageId::uint(12), kEcho, Bytes{1}, "application/cbor").value();
  const Case cases[] = {
      {"no cap", no_cap, "INVALID_REQUEST"},
      {"payload", payload, "PROTOCOL_ERROR"},
      {"unknown cap", Frame::req(MessageId::uint(13), "cap:op=unknown", {}, "a").value(),
       "NO_HANDLER"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(host_->send(c.req).ok());
    // The ids are fixed in the table, so the ERR is looked up by the id of the case. All cases
    // share one process, which must go on serving after each refusal.
    std::optional<Frame> err = await_frame(c.req.id, FrameType::Err);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->error_code(), c.code);
  }
  auto failed = host_->request(kFail, {});
  ASSERT_TRUE(failed.ok());
  Response r = host_->collect(*failed);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->error_code(), "TEST_FAILED");
  // The fallback differs from the wanted class, so an ERR without a class fails the comparison
  // instead of reading an empty optional.
  EXPECT_EQ(r.err->attribution_class().value_or(AttributionClass::Internal),
            AttributionClass::Input);
  EXPECT_EQ(r.err->error_message(), "the op failed as asked");
  finish_cleanly();
}

TEST_F(HostCartridgeTest, OpsWithOutputsPeerCallsAndFilePaths) {
  open();
  auto two = host_->request(kTwo, {});
  ASSERT_TRUE(two.ok());
  Response r = host_->collect(*two);
  ASSERT_TRUE(r.end) << host_->stderr_text();
  ASSERT_EQ(r.streams.size(), 2u);
  EXPECT_EQ(r.streams[0].values, std::vector<CborValue>{CborValue::text("main")});
  // The first stream names no output, while the second carries the URN of its output. The order of
  // the streams is checked too.
  EXPECT_EQ(r.streams[0].output, std::nullopt);
  EXPECT_EQ(r.streams[1].values, std::vector<CborValue>{CborValue::text("side")});
  EXPECT_EQ(r.streams[1].output, "media:json");

  // A writable array is needed, because mkstemp replaces the X characters in place with the name
  // it chose.
  char path[] = "/tmp/host-cartridge-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "file contents", 13), 13);
  ::close(fd);
  // The argument holds only the path, marked as a file path by its media URN; the response must
  // hold the contents of the file. The file is removed only after collect() returns, so it exists
  // while the request runs.
  auto read =
      host_->request(kReadFile, {Argument{"media:file-path;textable", {CborValue::text(path)}}});
  ASSERT_TRUE(read.ok());
  r = host_->collect(*read);
  ::unlink(path);
  ASSERT_TRUE(r.end) << host_->stderr_text();
  ASSERT_EQ(r.streams.size(), 1u);
  ASSERT_EQ(r.streams[0].values.size(), 1u);
  const CborValue& got = r.streams[0].values[0];
  // The contents may come back as text or as bytes; both are accepted. Other kinds give an empty
  // string, which fails the comparison below.
  std::string text = got.as_text() != nullptr ? *got.as_text()
                     : got.as_bytes() != nullptr
                         ? std::string(got.as_bytes()->begin(), got.as_bytes()->end())
                         : "";
  EXPECT_EQ(text, "file contents");
  finish_cleanly();
}

TEST_F(HostCartridgeTest, APeerCallGoesThroughTheHostAndItsAnswerComesBack) {
  open();
  auto id = host_->request(kPeer, {value(CborValue::bytes({7, 8}))});
  ASSERT_TRUE(id.ok());
  // The cartridge's own REQ for echo, with its argument and END.
  std::optional<Frame> call;
  // The call is complete once its END has arrived under the same id. The id is chosen by the
  // cartridge, so it must first be learned from the REQ.
  host_->wait_until([&] {
    for (const Frame& f : host_->received()) {
      if (f.frame_type == FrameType::Req && f.cap == kEcho) call = f;
    }
    return call && count(call->id, FrameType::End) == 1;
  });
  ASSERT_TRUE(call) << host_->stderr_text();
  ASSERT_EQ(count(call->id, FrameType::Chunk), 1u);
  // The host answers as the peer would.
  const MessageId peer = call->id;
  // A chunk carries the CBOR encoding of the value, not the raw bytes 7 and 8, and the checksum is
  // taken over that encoding.
  Bytes payload = encode_cbor(CborValue::bytes({7, 8})).value();
  // The answer follows the order of a normal response: stream start, the chunk, stream end, then
  // END. The 1 given to stream_end agrees with the single chunk sent.
  ASSERT_TRUE(host_->send(Frame::stream_start(peer, "answer", "media:", std::nullopt)).ok());
  ASSERT_TRUE(
      host_->send(Frame::chunk(peer, "answer", 0, payload, 0, test_support::fnv1a64(payload)))
          .ok());
  ASSERT_TRUE(host_->send(Frame::stream_end(peer, "answer", 1)).ok());
  ASSERT_TRUE(host_->send(Frame::end(peer, std::nullopt)).ok());
  // Collected under the id of the first request, not that of the peer call: the answer has to
  // travel through the op to get here.
  Response r = host_->collect(*id);
  ASSERT_TRUE(r.end) << host_->stderr_text();
  ASSERT_EQ(r.streams.size(), 1u);
  EXPECT_EQ(r.streams[0].values, std::vector<CborValue>{CborValue::bytes({7, 8})});
  finish_cleanly();
}

// ---- Credit.

TEST_F(HostCartridgeTest, OutputStallsAtThirtyTwoChunksUntilCreditArrives) {
  Limits offer = TestHost::kDefaultOffer;
  // Credit counts chunks, so small chunks make the sums easy: 40 * 16 = 640 bytes give 40 chunks,
  // of which the initial credit of 32 lets the first 32 through and holds back 8.
  offer.max_chunk = 16;
  open(offer);
  // Must come before the request; otherwise the host would grant more credit by itself and the
  // output would not stall.
  host_->set_auto_credit(false);
  auto id = host_->request(kEmit, {value(CborValue::uint(40 * 16))});
  ASSERT_TRUE(id.ok());
  ASSERT_TRUE(host_->wait_until([&] { return count(*id, FrameType::Chunk) == 32; }));
  // Nothing more comes while the host grants nothing (a bounded look).
  EXPECT_FALSE(host_->wait_until([&] { return count(*id, FrameType::Chunk) > 32; }, Millis(300)));
  // A wait of zero takes the unfinished response as it stands, which is how the test learns the
  // stream id it needs for the grant.
  Response r = host_->collect(*id, Millis(0));
  ASSERT_EQ(r.streams.size(), 1u);
  EXPECT_EQ(host_->credit(*id, r.streams[0].stream_id), 0);

  // Exactly the 8 chunks still held back, 40 - 32, so this one grant lets the stream finish.
  ASSERT_TRUE(host_->grant(*id, r.streams[0].stream_id, 8).ok());
  r = host_->collect(*id);
  ASSERT_TRUE(r.end) << host_->stderr_text();
  EXPECT_EQ(count(*id, FrameType::Chunk), 40u);
  EXPECT_TRUE(r.streams[0].ended);
  finish_cleanly();
}

// ---- Cancels.

TEST_F(HostCartridgeTest, CancelWhileRunningQueuedOrAfterCompletion) {
  open();
  // Running: the wait op holds until its input ends, which never comes.
  auto running = host_->send_req(kWait);
  ASSERT_TRUE(running.ok());
  ASSERT_TRUE(host_->send_argument(*running, value(CborValue::uint(1))).ok());
  ASSERT_TRUE(host_->cancel(*running).ok());
  Response r = host_->collect(*running);
  ASSERT_TRUE(r.err) << host_->stderr_text();
  EXPECT_EQ(r.err->error_code(), "CANCELLED");
  EXPECT_FALSE(r.end);

  // Queued: the second wait-one waits for the pool "single".
  auto first = host_->send_req(kWaitOne);
  auto second = host_->send_req(kWaitOne);
  ASSERT_TRUE(first.ok() && second.ok());
  // The log frame proves that the request is in the queue before the cancel goes out, so the
  // cancel meets it there and not while running.
  std::optional<Frame> queued = await_frame(*second, FrameType::Log);
  ASSERT_TRUE(queued);
  EXPECT_EQ(log_level(*queued), "queued");
  ASSERT_TRUE(host_->cancel(*second).ok());
  r = host_->collect(*second);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->error_code(), "CANCELLED");
  EXPECT_THAT(*r.err->error_message(), HasSubstr("(while queued)"));
  // Cancelling the queued request must leave the running one alone, so the first still ends
  // normally.
  ASSERT_TRUE(host_->send_end(*first).ok());
  r = host_->collect(*first);
  ASSERT_TRUE(r.end);

  // After completion: nothing more for it.
  auto done = host_->request(kEcho, {value(CborValue::uint(3))});
  ASSERT_TRUE(done.ok());
  ASSERT_TRUE(host_->collect(*done).end);
  // The count is taken after the response is complete and before the cancel, as the base for the
  // comparison below.
  size_t frames = host_->received().size();
  ASSERT_TRUE(host_->cancel(*done).ok());
  auto beat = host_->heartbeat();  // a round trip after the cancel
  ASSERT_TRUE(beat.ok());
  // The one extra frame is the heartbeat's answer; an ERR or a second END caused by the late
  // cancel would make it more.
  EXPECT_EQ(host_->received().size(), frames + 1);
  finish_cleanly();
}

// ---- Heartbeats and pools.

TEST_F(HostCartridgeTest, HeartbeatIsAnsweredDuringABurstOfRequests) {
  open();
  std::vector<MessageId> ids;
  for (int i = 0; i < 100; ++i) {
    auto id = host_->request(kEcho, {value(CborValue::uint(static_cast<uint64_t>(i)))});
    ASSERT_TRUE(id.ok());
    ids.push_back(*id);
  }
  // None of the hundred responses has been collected yet, so the heartbeat has to be answered
  // among them.
  auto beat = host_->heartbeat();
  ASSERT_TRUE(beat.ok()) << beat.error();
  // A heartbeat can also be answered with an ERR frame while the call itself succeeds, so the type
  // needs its own check.
  EXPECT_EQ(beat->frame_type, FrameType::Heartbeat);
  EXPECT_NE(beat->meta_value("pools"), nullptr);
  EXPECT_NE(beat->meta_value("drops_total"), nullptr);
  for (const MessageId& id : ids) EXPECT_TRUE(host_->collect(id).end);
  finish_cleanly();
}

TEST_F(HostCartridgeTest, RaisedCapacitiesAdmitQueuedRequestsAndUnknownPoolsAreRefused) {
  open();
  // The capacities are JSON text from pool name to size, carried as a CBOR byte string and not as
  // CBOR text.
  auto desired = [](const std::string& json) {
    return Meta{{"desired_capacities", CborValue::bytes(Bytes(json.begin(), json.end()))}};
  };
  auto refused = host_->heartbeat(desired("{\"nope\":2}"));
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused->frame_type, FrameType::Err);
  EXPECT_EQ(refused->error_code(), "UNKNOWN_POOL");
  EXPECT_EQ(refused->error_message(), "desired capacities refused: unknown pool 'nope'");

  auto first = host_->send_req(kWaitOne);
  auto second = host_->send_req(kWaitOne);
  ASSERT_TRUE(first.ok() && second.ok());
  // The first log frame says that the second request is queued; without this wait the capacity
  // could be raised before there was anything to admit.
  ASSERT_TRUE(await_frame(*second, FrameType::Log));
  auto raised = host_->heartbeat(desired("{\"single\":2}"));
  ASSERT_TRUE(raised.ok());
  EXPECT_EQ(raised->frame_type, FrameType::Heartbeat);
  // The second starts while the first still holds its slot.
  ASSERT_TRUE(host_->wait_until([&] { return count(*second, FrameType::Log) == 2; }));
  // The second is ended before the first, an order that would be impossible with one slot.
  ASSERT_TRUE(host_->send_end(*second).ok());
  ASSERT_TRUE(host_->collect(*second).end);
  ASSERT_TRUE(host_->send_end(*first).ok());
  ASSERT_TRUE(host_->collect(*first).end);
  finish_cleanly();
}

// ---- The end of the host's input.

TEST_F(HostCartridgeTest, EndOfInputDrainsRunningRequestsAndExitsZero) {
  open();
  std::vector<MessageId> ids;
  for (int i = 0; i < 10; ++i) {
    auto id = host_->request(kEcho, {value(CborValue::uint(static_cast<uint64_t>(i)))});
    ASSERT_TRUE(id.ok());
    ids.push_back(*id);
  }
  finish_cleanly();  // closes the input at once
  // Checked against the frames kept by the host after the exit. Requests already sent must end
  // with END, not with an ERR caused by the closing input.
  for (const MessageId& id : ids) EXPECT_EQ(count(id, FrameType::End), 1u);
}

TEST_F(HostCartridgeTest, EndOfInputReleasesRequestsWaitingForTheHost) {
  Limits offer = TestHost::kDefaultOffer;
  offer.max_chunk = 16;
  open(offer);
  host_->set_auto_credit(false);
  // Waiting for credit that will never come.
  auto starved = host_->request(kEmit, {value(CborValue::uint(40 * 16))});
  // Waiting for input that will never end.
  auto unfinished = host_->send_req(kWait);
  // Waiting for the answer to a peer call that will never come.
  auto calling = host_->request(kPeer, {value(CborValue::bytes({1}))});
  ASSERT_TRUE(starved.ok() && unfinished.ok() && calling.ok());
  ASSERT_TRUE(host_->send_argument(*unfinished, value(CborValue::uint(1))).ok());
  // Closing the input too early would test nothing: this makes sure that the emit op has used up
  // its 32 chunks and that the peer call is out and unanswered.
  ASSERT_TRUE(host_->wait_until([&] {
    size_t calls = 0;
    for (const Frame& f : host_->received()) calls += f.frame_type == FrameType::Req;
    return count(*starved, FrameType::Chunk) == 32 && calls == 1;
  }));
  finish_cleanly();
  // The process still exits with 0, but each blocked request is ended by one ERR, so the host is
  // not left without a terminal frame.
  for (const MessageId& id : {*starved, *unfinished, *calling}) {
    EXPECT_EQ(count(id, FrameType::Err), 1u);
  }
}

TEST_F(HostCartridgeTest, AReqReusingARunningRequestsIdIsRefusedAndTheFirstCompletes) {
  open();
  auto first = host_->send_req(kWait);
  ASSERT_TRUE(first.ok());
  Frame again = Frame::req(*first, kEcho, {}, "application/cbor").value();
  // Both flows share one message id, so the routing id is the only thing that tells the refusal
  // from frames of the first request.
  again.routing_id = MessageId::uint(5);
  ASSERT_TRUE(host_->send(again).ok());
  std::optional<Frame> refusal;
  host_->wait_until([&] {
    for (const Frame& f : host_->received()) {
      if (f.frame_type == FrameType::Err && f.routing_id == MessageId::uint(5)) refusal = f;
    }
    return refusal.has_value();
  });
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->error_code(), "PROTOCOL_ERROR");
  ASSERT_TRUE(host_->send_end(*first).ok());
  // The host files both flows under the one id; the first's own END still comes.
  std::optional<Frame> end = await_frame(*first, FrameType::End);
  ASSERT_TRUE(end) << host_->stderr_text();
  // The first request was sent without a routing id, so an END without one belongs to it and not
  // to the refused duplicate.
  EXPECT_EQ(end->routing_id, std::nullopt);
  Response r = host_->collect(*first);
  ASSERT_EQ(r.streams.size(), 1u);
  // The value comes from the wait op, not from echo, so the duplicate did not replace the running
  // handler.
  EXPECT_EQ(r.streams[0].values, std::vector<CborValue>{CborValue::text("released")});
  finish_cleanly();
}

// ---- A bounded randomised soak.

TEST_F(HostCartridgeTest, MixedRequestsKeepEveryProtocolInvariant) {
  Limits offer = TestHost::kDefaultOffer;
  offer.max_chunk = 64;
  // Low credit keeps writers stalling: an emit of 1,999 bytes at 64 per chunk is 32 chunks, eight
  // times the initial credit, so automatic grants must keep coming while other requests run.
  offer.initial_credit = 4;
  open(offer);
  // The seed is fixed and the numbers are reduced with plain remainders, so each run draws the
  // same sequence; only the timing between the processes varies.
  std::mt19937 rng(20261212);
  std::vector<MessageId> ids;
  for (int i = 0; i < 60; ++i) {
    int kind = static_cast<int>(rng() % 6);
    // Starts as an error, so a kind that forgets to set the id is caught by the assertion after
    // the switch.
    common::Result<MessageId, std::string> id = common::err(std::string("unset"));
    switch (kind) {
      case 0:
        id = host_->request(
            kEcho, {Argument{"media:", {CborValue::uint(rng() % 100), CborValue::text("t")}}});
        break;
      case 1:
        id = host_->request(kEmit, {value(CborValue::uint(rng() % 2000))});
        break;
      case 2:
        id = host_->request(kFail, {});
        break;
      case 3:
        id = host_->request(kTwo, {});
        break;
      case 4:
        id = host_->send_req(kWait);
        // The wait op does not end by itself, so one of the two must be sent or the later collect
        // would time out.
        if (id.ok() && rng() % 2 == 0) {
          (void)host_->cancel(*id);
        } else if (id.ok()) {
          (void)host_->send_end(*id);
        }
        break;
      default:
        id = host_->request(kEcho, {});
        // The cancel races with an echo that may already be finished, so either END or ERR is a
        // valid outcome.
        if (id.ok()) (void)host_->cancel(*id);
        break;
    }
    ASSERT_TRUE(id.ok()) << id.error();
    ids.push_back(*id);
    if (rng() % 8 == 0) {
      ASSERT_TRUE(host_->heartbeat().ok());
    }
  }
  for (const MessageId& id : ids) {
    Response r = host_->collect(id);
    // Failures and cancels count as complete too; which terminal frame came is not checked here.
    EXPECT_TRUE(r.complete()) << id;
  }
  finish_cleanly();
  for (const MessageId& id : ids) {
    // Counted again after the exit, when no more frames can come: a late second terminal frame
    // would make the sum 2.
    EXPECT_EQ(count(id, FrameType::End) + count(id, FrameType::Err), 1u) << id;
  }
}

}  // namespace
}  // namespace trevik::cartridge_runtime
