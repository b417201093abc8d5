// The routing loop as the host sees it: request checks, pools, cancels, credit,
// peer responses, live feeds and the end of the host's input. Host frame mode
// runs in this process over real pipes, with scripted handler tasks.
#include "trevik/cartridge_runtime/routing_loop.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cap/standard/caps.h"
#include "host_mode_harness.h"
#include "trevik/cartridge_runtime/channel_frame_sender.h"
#include "trevik/cartridge_runtime/output_stream.h"
#include "trevik/credit/await.h"
#include "trevik/live_feed/feed_shared.h"
#include "trevik/live_feed/handle.h"
#include "urn/cap_urn.h"

namespace trevik::cartridge_runtime {
namespace {

using testing::drain_then_end;
using testing::fake_launcher;
using testing::FakeBody;
using testing::FakeRequest;
using testing::InProcessHost;
using testing::kWorkCap;
using testing::Latch;
using testing::meta_text;
using testing::work_runtime;
using trevik::testing::await;

// The pool is named by the parsed URN's printed text, which may order tags differently from
// kWorkCap. Heartbeats must use this exact text, as a name that matches no pool is refused.
std::string work_pool() { return urn::CapUrn::from_string(kWorkCap).value().to_string(); }

MessageId id(uint64_t n) { return MessageId::uint(n); }

// A scripted handler body that counts its starts.
struct Counted {
  // Atomic because handlers run beside the test, which polls the count while they are still
  // running.
  std::atomic<int> starts{0};
  // Counts before the body runs, so a handler that then blocks on a latch is already counted. The
  // returned body points to this object, so declare it before the host, which makes it outlive the
  // host.
  FakeBody wrap(FakeBody body) {
    return [this, body](FakeRequest& r) {
      ++starts;
      body(r);
    };
  }
};

class RoutingLoopTest : public ::testing::Test {
 protected:
  // Writing to a pipe whose reader has gone raises SIGPIPE, which by default would kill the whole
  // test process; when it is ignored, the write fails with an error instead.
  void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }

  // Sets the capacity of the work cap's own pool through a heartbeat.
  static void set_capacity(InProcessHost& host, uint64_t capacity) {
    // For capacity 1 this sends id 901 and a text of the form {"<pool>":1}. The offset of 900
    // keeps the id apart from the small request ids of the tests.
    host.send(testing::heartbeat(id(900 + capacity),
                                 "{\"" + work_pool() + "\":" + std::to_string(capacity) + "}"));
    // Reading the answer here matters twice: the capacity is then in force for the next REQ, and
    // the answer does not turn up among the frames the test goes on to read. Call it only when no
    // other frame can arrive first.
    std::optional<Frame> reply = host.next();
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->frame_type, FrameType::Heartbeat);
  }

  static void expect_err(const std::optional<Frame>& f, const MessageId& rid, const char* code,
                         AttributionClass cls, const std::string& message) {
    ASSERT_TRUE(f);
    EXPECT_EQ(f->frame_type, FrameType::Err);
    EXPECT_EQ(f->id, rid);
    EXPECT_EQ(f->error_code(), code);
    // A frame without a class reads as User, so a caller that expects Internal or Environment also
    // checks that the class was really sent.
    EXPECT_EQ(f->attribution_class().value_or(AttributionClass::User), cls);
    EXPECT_EQ(f->error_message(), message);
  }

  // Shared by the runs of one test. Tests that depend on when the policy arrives build a new
  // runtime for each case.
  CartridgeRuntime runtime_ = work_runtime();
};

TEST_F(RoutingLoopTest, RequestsFailingTheirChecksAreRefusedAndNeverStart) {
  struct Case {
    const char* name;
    bool policy_first;
    Frame req;
    const char* code;
    AttributionClass cls;
    std::string message;
  };
  Frame no_cap(FrameType::Req, id(1));
  Frame with_payload = testing::req(id(1), kWorkCap);
  with_payload.payload = Bytes{0x01};
  // The unregistered cap is refused with NO_HANDLER with and without a policy, so the lookup of
  // the handler comes before the policy check. Only a registered cap gets as far as the policy
  // refusal.
  const Case cases[] = {
      {"no cap", true, no_cap, "INVALID_REQUEST", AttributionClass::Internal,
       "Request missing cap URN"},
      {"unregistered cap", true, testing::req(id(1), "cap:op=nothing-here"), "NO_HANDLER",
       AttributionClass::Environment, "No handler registered for cap: cap:op=nothing-here"},
      {"unregistered cap before the policy", false, testing::req(id(1), "cap:op=nothing-here"),
       "NO_HANDLER", AttributionClass::Environment,
       "No handler registered for cap: cap:op=nothing-here"},
      {"before the policy", false, testing::req(id(1), kWorkCap), "PROTOCOL_VIOLATION",
       AttributionClass::Internal,
       "request for '" + kWorkCap +
           "' arrived before the host sent its policy; a host sends Policy before it routes "
           "anything to a cartridge"},
      {"a payload byte", true, with_payload, "PROTOCOL_ERROR", AttributionClass::Internal,
       "REQ frame must have empty payload - use STREAM_START for arguments"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CartridgeRuntime runtime = work_runtime();  // no policy yet
    Counted counted;
    InProcessHost host(runtime, fake_launcher(counted.wrap(drain_then_end)));
    // The HELLO is read by hand here so that each case can decide whether a policy goes out before
    // the REQ.
    ASSERT_EQ(host.hello().frame_type, FrameType::Hello);
    if (c.policy_first) host.send(testing::policy("offline"));
    Frame req = c.req;
    // The refusal must bear the routing id of the REQ it answers, even though no handler was
    // started for it.
    req.routing_id = id(77);
    host.send(req);
    std::optional<Frame> refusal = host.next();
    expect_err(refusal, id(1), c.code, c.cls, c.message);
    EXPECT_EQ(refusal->routing_id, id(77));
    // Once the input is closed and the run has ended, nothing more can arrive; an empty rest then
    // proves that the refusal was the only answer, and the start count is final.
    host.close_input();
    EXPECT_TRUE(host.result().ok());
    EXPECT_TRUE(host.frames().until_end().empty());
    EXPECT_EQ(counted.starts.load(), 0);
  }
}

TEST_F(RoutingLoopTest, AcceptedRequestsRunToTheirEnd) {
  struct Case {
    const char* name;
    bool policy_first;
    std::string cap;
    std::optional<Bytes> payload;
  };
  // The identity cap is exempt from waiting for the policy, whichever equivalent text names it. A
  // payload field of zero bytes passes like an absent one, whereas the single byte in the test
  // above is refused.
  const Case cases[] = {
      {"identity before the policy", false, "cap:effect=none", Bytes{}},
      {"identity spelled otherwise before the policy", false,
       "cap:effect=none;in=media:;out=media:", Bytes{}},
      {"empty payload", true, kWorkCap, Bytes{}},
      {"no payload", true, kWorkCap, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CartridgeRuntime runtime = work_runtime();  // no policy yet
    Counted counted;
    InProcessHost host(runtime, fake_launcher(counted.wrap(drain_then_end)));
    ASSERT_EQ(host.hello().frame_type, FrameType::Hello);
    if (c.policy_first) host.send(testing::policy("no_telemetry"));
    Frame req = testing::req(id(5), c.cap);
    req.payload = c.payload;
    host.send(req);
    // drain_then_end reads its input to the end before it answers, so the request needs this END
    // to finish.
    host.send(Frame::end(id(5), std::nullopt));
    std::optional<Frame> end = host.next();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->frame_type, FrameType::End);
    EXPECT_EQ(end->id, id(5));
    host.close_input();
    EXPECT_TRUE(host.result().ok());
    EXPECT_EQ(counted.starts.load(), 1);
  }
}

TEST_F(RoutingLoopTest, AHelloAfterTheHandshakeIsRefusedAndRoutingGoesOn) {
  InProcessHost host(runtime_, fake_launcher(drain_then_end));
  host.open();
  host.send(testing::HostHello{}.frame());
  // The error bears id 0 because it belongs to no request. The REQ that follows shows that the
  // loop kept running.
  expect_err(host.next(), id(0), "PROTOCOL_ERROR", AttributionClass::Internal,
             "Unexpected HELLO after handshake");
  host.send(testing::req(id(1), kWorkCap));
  host.send(Frame::end(id(1), std::nullopt));
  std::optional<Frame> end = host.next();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->frame_type, FrameType::End);
  host.close_input();
  EXPECT_TRUE(host.result().ok());
}

TEST_F(RoutingLoopTest, RelayFramesAndRefusedPoliciesEndTheRunWithAnError) {
  // A policy whose meta is present but empty, so that network is the missing part.
  Frame no_network(FrameType::Policy, id(0));
  no_network.meta = Meta{};
  struct Case {
    const char* name;
    Frame frame;
    const char* want;
  };
  const Case cases[] = {
      {"relay notify", Frame(FrameType::RelayNotify, id(3)),
       "CBOR error: Protocol error: Relay frame RelayNotify must not reach cartridge runtime"},
      {"relay state", Frame(FrameType::RelayState, id(3)),
       "CBOR error: Protocol error: Relay frame RelayState must not reach cartridge runtime"},
      // The frame decoder refuses these already, on the reader thread.
      {"unknown policy", testing::policy("everything"),
       "CBOR error: Invalid frame: POLICY frame's meta.network names no network policy: "
       "'everything'"},
      {"policy without network", no_network,
       "CBOR error: Invalid frame: POLICY frame missing required meta.network"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InProcessHost host(runtime_, fake_launcher(drain_then_end));
    host.open();
    host.send(c.frame);
    // The run ends while the host's input is still open.
    ASSERT_TRUE(host.wait_finished(std::chrono::seconds(30)));
    ASSERT_FALSE(host.result().ok());
    EXPECT_TRUE(host.result().error().is<RuntimeError::Cbor>());
    EXPECT_EQ(host.result().error().to_string(), c.want);
  }
}

TEST_F(RoutingLoopTest, InputFramesReachTheirRequestInOrder) {
  // The handler fills seen outside the test's own thread. Both objects stand before the host so
  // that they outlive it, and the test reads seen only after the run has ended.
  std::mutex mu;
  std::vector<FrameType> seen;
  InProcessHost host(runtime_, fake_launcher([&](FakeRequest& r) {
                       // The frames include the closing END, as the expected list shows; ended is
                       // false when the input was cut off without one.
                       auto [frames, ended] = r.read_input();
                       {
                         std::lock_guard lock(mu);
                         for (const Frame& f : frames) seen.push_back(f.frame_type);
                       }
                       r.end_ok();
                     }));
  host.open();
  host.send(testing::req(id(1), kWorkCap));
  host.send(Frame::stream_start(id(1), "a", "media:", std::nullopt));
  host.send(Frame::chunk(id(1), "a", 0, Bytes{0x41}, 0, 0));
  host.send(Frame::stream_end(id(1), "a", 1));
  host.send(Frame::end(id(1), std::nullopt));
  std::optional<Frame> end = host.next();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->frame_type, FrameType::End);
  host.close_input();
  EXPECT_TRUE(host.result().ok());
  EXPECT_EQ(seen, (std::vector<FrameType>{FrameType::StreamStart, FrameType::Chunk,
                                          FrameType::StreamEnd, FrameType::End}));
}

// --- Cancels ---------------------------------------------------------------------

TEST_F(RoutingLoopTest, CancellingARunningRequestSendsOneErrAfterItsHandlerHasEnded) {
  struct Case {
    const char* name;
    std::optional<std::string> code;
    const char* want_code;
    std::string want_message;
  };
  // A cancel without a code counts as CANCELLED, while ABORTED changes both the code and the
  // message of the final ERR.
  const Case cases[] = {
      {"no code", std::nullopt, "CANCELLED", "Request cancelled"},
      {"aborted", "ABORTED", "ABORTED", "Request aborted by the host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // input_cut tells the test that the cancel has reached the handler; release then holds the
    // handler, so the test can look at the output while it still runs.
    Latch input_cut, release;
    InProcessHost host(runtime_, fake_launcher([&](FakeRequest& r) {
                         auto [frames, ended] = r.read_input();
                         if (!ended) input_cut.open();
                         release.wait();
                         r.end_ok();  // the cancel has taken the claim: nothing is sent
                       }));
    host.open();
    // No END is sent for this request, so read_input can return only because the cancel cut the
    // input.
    host.send(testing::req(id(1), kWorkCap));
    host.send(testing::cancel(id(1), c.code));
    ASSERT_TRUE(input_cut.wait());
    host.send(testing::cancel(id(1), "CANCELLED"));  // a second cancel changes nothing
    // The cancel has taken effect by now, yet its ERR must wait until the handler has returned.
    // Sent at once, it would tell the host that the request was over while its handler still ran.
    EXPECT_TRUE(host.frames().nothing_pending());
    release.open();
    expect_err(host.next(), id(1), c.want_code, AttributionClass::Internal, c.want_message);
    host.close_input();
    EXPECT_TRUE(host.result().ok());
    // Neither the handler's end_ok nor the second cancel may add another final frame after the one
    // ERR.
    EXPECT_TRUE(host.frames().until_end().empty());
  }
}

TEST_F(RoutingLoopTest, CancellingAQueuedRequestRefusesItWithoutStartingIt) {
  Counted counted;
  Latch release;
  InProcessHost host(runtime_, fake_launcher(counted.wrap([&](FakeRequest& r) {
                       release.wait();
                       r.end_ok();
                     })));
  host.open();
  // With one slot, request 1 takes it and request 2 has to wait at position 1.
  set_capacity(host, 1);
  host.send(testing::req(id(1), kWorkCap));
  Frame second = testing::req(id(2), kWorkCap);
  // Only the second request has a routing id; both its LOG and its refusal must carry it.
  second.routing_id = id(42);
  host.send(second);
  std::optional<Frame> queued = host.next();
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->frame_type, FrameType::Log);
  EXPECT_EQ(meta_text(*queued, "level"), "queued");
  EXPECT_EQ(meta_text(*queued, "message"),
            "Request queued (position 1 on pool '" + work_pool() + "')");
  EXPECT_EQ(queued->routing_id, id(42));

  // No handler has to finish first, so the ERR comes while request 1 still holds the slot. Its
  // text differs from that of a cancelled running request.
  host.send(testing::cancel(id(2)));
  std::optional<Frame> refused = host.next();
  expect_err(refused, id(2), "CANCELLED", AttributionClass::Internal,
             "Request cancelled (while queued)");
  EXPECT_EQ(refused->routing_id, id(42));

  // Released only after the refusal has been read, so that request 2 could not have been started
  // by the slot becoming free.
  release.open();
  std::optional<Frame> end = host.next();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->frame_type, FrameType::End);
  EXPECT_EQ(end->id, id(1));
  host.close_input();
  EXPECT_TRUE(host.result().ok());
  EXPECT_TRUE(host.frames().until_end().empty());
  EXPECT_EQ(counted.starts.load(), 1);
}

TEST_F(RoutingLoopTest, ACancelAfterTheRequestHasEndedSendsNothing) {
  InProcessHost host(runtime_, fake_launcher(drain_then_end));
  host.open();
  host.send(testing::req(id(1), kWorkCap));
  host.send(Frame::end(id(1), std::nullopt));
  std::optional<Frame> end = host.next();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->frame_type, FrameType::End);
  // The END has already been read, so this cancel surely comes after the request's final frame.
  host.send(testing::cancel(id(1)));
  host.close_input();
  EXPECT_TRUE(host.result().ok());
  EXPECT_TRUE(host.frames().until_end().empty());
}

TEST_F(RoutingLoopTest, ACancelThatLosesToTheHandlersOwnEndSendsNothing) {
  Latch claimed, release;
  InProcessHost host(runtime_, fake_launcher([&](FakeRequest& r) {
                       // The claim decides whether the handler or a cancel sends the final frame.
                       // Taking it here, before the test sends its cancel, makes the handler win
                       // every time.
                       ASSERT_TRUE(r.start.claim.for_handler());
                       claimed.open();
                       release.wait();
                       // Sent straight through r.send, because the claim was already taken above.
                       r.send(Frame::end_ok_with(r.id(), std::nullopt, 1.0, std::nullopt));
                     }));
  host.open();
  host.send(testing::req(id(1), kWorkCap));
  // Fixes the order of events: the claim is taken first and the cancel sent second.
  ASSERT_TRUE(claimed.wait());
  host.send(testing::cancel(id(1)));
  release.open();
  std::optional<Frame> end = host.next();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->frame_type, FrameType::End);
  host.close_input();
  EXPECT_TRUE(host.result().ok());
  EXPECT_TRUE(host.frames().until_end().empty());
}

// --- Pools -------------------------------------------------------------------------

TEST_F(RoutingLoopTest, RaisedCapacitiesAdmitQueuedRequestsDequeuedLogFirst) {
  Latch release_first;
  InProcessHost host(runtime_, fake_launcher([&](FakeRequest& r) {
                       // Only request 1 blocks; request 2 ends as soon as it is started, so its
                       // END proves that it ran beside the first.
                       if (r.id() == id(1)) release_first.wait();
                       r.end_ok();
                     }));
  host.open();
  set_capacity(host, 1);
  host.send(testing::req(id(1), kWorkCap));
  host.send(testing::req(id(2), kWorkCap));
  std::optional<Frame> queued = host.next();
  ASSERT_TRUE(queued);
  EXPECT_EQ(meta_text(*queued, "level"), "queued");

  // The capacity is applied before the heartbeat is answered, so the queued
  // request may start, and even end, before the answer is written: the
  // request's own frames keep their order.
  host.send(testing::heartbeat(id(902), "{\"" + work_pool() + "\":2}"));
  std::vector<Frame> frames;
  int answers = 0;
  // Three frames are due: the heartbeat's answer, the dequeued LOG and the END of request 2. The
  // answer is sorted out because its place among them is not fixed.
  for (int i = 0; i < 3; ++i) {
    std::optional<Frame> f = host.next();
    ASSERT_TRUE(f);
    if (f->frame_type == FrameType::Heartbeat) {
      ++answers;
    } else {
      frames.push_back(std::move(*f));
    }
  }
  EXPECT_EQ(answers, 1);
  ASSERT_EQ(frames.size(), 2u);
  const Frame& dequeued = frames[0];
  EXPECT_EQ(dequeued.frame_type, FrameType::Log);
  EXPECT_EQ(dequeued.id, id(2));
  EXPECT_EQ(meta_text(dequeued, "level"), "dequeued");
  EXPECT_EQ(meta_text(dequeued, "message"), "Request dequeued, handler starting");
  EXPECT_EQ(frames[1].frame_type, FrameType::End);
  EXPECT_EQ(frames[1].id, id(2));  // while the first still runs

  release_first.open();
  std::optional<Frame> end = host.next();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->id, id(1));
  host.close_input();
  EXPECT_TRUE(host.result().ok());
}

TEST_F(RoutingLoopTest, AFinishedHandlerFreesItsSlotForTheNextInLine) {
  Latch release_first;
  InProcessHost host(runtime_, fake_launcher([&](FakeRequest& r) {
                       if (r.id() == id(1)) release_first.wait();
                       r.end_ok();
                     }));
  host.open();
  set_capacity(host, 1);
  host.send(testing::req(id(1), kWorkCap));
  host.send(testing::req(id(2), kWorkCap));
  // Reading this LOG shows that request 2 is in line before request 1 is released.
  ASSERT_EQ(meta_text(*host.next(), "level"), "queued");
  release_first.open();
  // The whole order is fixed here: request 1 must send its END before its slot is given away, and
  // the dequeued LOG must come before anything from the handler of request 2.
  std::vector<std::pair<uint64_t, FrameType>> seen;
  for (int i = 0; i < 3; ++i) {
    std::optional<Frame> f = host.next();
    ASSERT_TRUE(f);
    seen.emplace_back(*f->id.as_uint(), f->frame_type);
  }
  EXPECT_EQ(seen, (std::vector<std::pair<uint64_t, FrameType>>{
                      {1, FrameType::End}, {2, FrameType::Log}, {2, FrameType::End}}));
  host.close_input();
  EXPECT_TRUE(host.result().ok());
}

TEST_F(RoutingLoopTest, DesiredCapacitiesNamingNoPoolAreRefusedWithUnknownPool) {
  Counted counted;
  Latch release;
  InProcessHost host(runtime_, fake_launcher(counted.wrap([&](FakeRequest& r) {
                       release.wait();
                       r.end_ok();
                     })));
  host.open();
  // One good name and one bad: the refusal covers the whole set, so the capacity of 1 for the work
  // pool must not be applied either.
  host.send(testing::heartbeat(id(7), "{\"" + work_pool() + "\":1,\"nope\":1}"));
  expect_err(host.next(), id(7), "UNKNOWN_POOL", AttributionClass::Internal,
             "desired capacities refused: unknown pool 'nope'");
  // The work pool kept its unlimited capacity: two requests run side by side.
  host.send(testing::req(id(1), kWorkCap));
  host.send(testing::req(id(2), kWorkCap));
  // Had the capacity of 1 been applied, the second request would not start and a queued LOG would
  // be waiting; the check for pending frames below rules that out as well.
  await([&] { return counted.starts.load() == 2; });
  EXPECT_TRUE(host.frames().nothing_pending());
  release.open();
  host.close_input();
  EXPECT_TRUE(host.result().ok());
  // The two ENDs, one for each request.
  EXPECT_EQ(host.frames().until_end().size(), 2u);
}

// --- Credit ------------------------------------------------------------------------

// A handler that sends `chunks` one-byte CHUNKs on one output stream under send
// credit, and publishes the stream's gate.
struct CreditedWriter {
  // Guards gate and failure, which the handler writes while the test may be polling waiting().
  std::mutex mu;
  // Empty until the stream has been started; it is kept here so that the test can see when the
  // writer is blocked.
  std::shared_ptr<CreditGate> gate;
  // The text of the first failed acquire or send, empty if everything went out. Tests read it
  // after the run has ended.
  std::optional<std::string> failure;
  Latch started;

  // The returned body keeps pointers to this writer and to the runtime, so both must outlive the
  // host that runs it.
  FakeBody body(const CartridgeRuntime& runtime, int chunks) {
    return [this, &runtime, chunks](FakeRequest& r) {
      auto sender = std::make_shared<ChannelFrameSender>(r.context.output, runtime.drop_counters());
      OutputStream out = OutputStream(sender, "out-1", "media:", r.id(), r.start.request.routing_id,
                                      r.context.limits.max_chunk)
                             .with_credit(r.context.limits.initial_credit, r.context.credit);
      ASSERT_TRUE(out.start(false, std::nullopt).ok());
      {
        std::lock_guard lock(mu);
        gate = out.credit_gate();
      }
      started.open();
      for (int i = 0; i < chunks; ++i) {
        // One credit is taken before each chunk, and the call blocks when none is left. If the
        // gate closes meanwhile, the loop notes the error, answers with an ERR and returns without
        // a STREAM_END.
        auto sent = out.acquire_credit();
        if (sent.ok()) sent = out.send_chunk(CborValue::bytes(Bytes{static_cast<uint8_t>(i)}));
        if (!sent.ok()) {
          std::lock_guard lock(mu);
          failure = sent.error().to_string();
          r.err(sent.error().to_string());
          return;
        }
      }
      (void)out.send_stream_end();
      r.end_ok();
    };
  }
  // Counts writers blocked for credit, or 0 while there is no gate yet, so a test may poll it from
  // the moment the request is sent.
  size_t waiting() {
    std::lock_guard lock(mu);
    return gate ? gate->waiting() : 0;
  }
};

// Stops right at the nth CHUNK and leaves later frames unread. Frames of other types are skipped,
// and a result below n means that the output ended early.
int count_chunks(InProcessHost& host, int n) {
  int chunks = 0;
  while (chunks < n) {
    std::optional<Frame> f = host.next();
    if (!f) break;
    if (f->frame_type == FrameType::Chunk) ++chunks;
  }
  return chunks;
}

TEST_F(RoutingLoopTest, OutputStallsAtTheInitialCreditUntilTheHostGrantsMore) {
  CreditedWriter writer;
  // The numbers fit together: 32 chunks go out on the initial credit, the grant of 8 pays for the
  // rest, and 32 + 8 = 40 leaves none unsent.
  InProcessHost host(runtime_, fake_launcher(writer.body(runtime_, 40)));
  host.open();
  host.send(testing::req(id(1), kWorkCap));
  std::optional<Frame> start = host.next();
  ASSERT_TRUE(start);
  EXPECT_EQ(start->frame_type, FrameType::StreamStart);
  EXPECT_EQ(count_chunks(host, 32), 32);
  // Wait until the writer is blocked on its 33rd chunk. Checked earlier, an empty pipe could just
  // mean that the writer had not got that far.
  await([&] { return writer.waiting() == 1; });
  EXPECT_TRUE(host.frames().nothing_pending());

  host.send(Frame::credit_frame(id(1), "out-1", 8, true));
  EXPECT_EQ(count_chunks(host, 8), 8);
  std::optional<Frame> stream_end = host.next();
  ASSERT_TRUE(stream_end);
  EXPECT_EQ(stream_end->frame_type, FrameType::StreamEnd);
  std::optional<Frame> end = host.next();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->frame_type, FrameType::End);
  // A grant for a stream that is gone goes nowhere.
  host.send(Frame::credit_frame(id(1), "out-1", 8, true));
  host.close_input();
  EXPECT_TRUE(host.result().ok());
  EXPECT_TRUE(host.frames().until_end().empty());
}

// --- Peer calls and live feeds -------------------------------------------------------

struct PeerCalls {
  // The id of each call with the end on which its response arrives, in the order the ids were
  // given to make.
  std::vector<std::pair<MessageId, common::Receiver<Frame>>> calls;

  // Files a pending call of `r` to the host under each id.
  void make(FakeRequest& r, std::vector<MessageId> ids) {
    for (const MessageId& call : ids) {
      // The table gets the sending end and the handler keeps the other. When the table drops an
      // entry, the receiver sees kDisconnected, which is how a handler learns that no answer will
      // come.
      auto [tx, rx] = common::make_channel<Frame>();
      // The entry names the request that made the call, which is what lets a cancel of that
      // request find its open calls.
      r.context.peers->insert(
          call, PendingPeerRequest{r.id(), r.start.request.routing_id, std::move(tx)});
      calls.emplace_back(call, std::move(rx));
    }
  }
};

TEST_F(RoutingLoopTest, ResponsesToPeerCallsReachTheCallerAndEndTheCall) {
  Latch called;
  std::vector<FrameType> got;
  bool entry_gone = false;
  InProcessHost host(runtime_, fake_launcher([&](FakeRequest& r) {
                       PeerCalls peers;
                       peers.make(r, {id(500)});
                       called.open();
                       for (;;) {
                         // The time limit keeps a lost response from blocking the handler for
                         // good; got would then be too short and the test would fail.
                         auto f = peers.calls[0].second.recv_for(std::chrono::seconds(60));
                         if (f.status != common::RecvStatus::kItem) break;
                         got.push_back(f.item->frame_type);
                         if (f.item->frame_type == FrameType::End) break;
                       }
                       // Read right after the END arrived: the entry must be gone by the time the
                       // caller sees the END, not at some later moment.
                       entry_gone = r.context.peers->size() == 0;
                       r.end_ok();
                     }));
  host.open();
  host.send(testing::req(id(1), kWorkCap));
  // The call has to be in the table before the host answers it, or the response frames would find
  // no caller.
  ASSERT_TRUE(called.wait());
  host.send(Frame::stream_start(id(500), "r", "media:", std::nullopt));
  host.send(Frame::chunk(id(500), "r", 0, Bytes{0x41}, 0, 0));
  host.send(Frame::stream_end(id(500), "r", 1));
  host.send(Frame::end(id(500), std::nullopt));
  std::optional<Frame> end = host.next();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->id, id(1));
  host.close_input();
  EXPECT_TRUE(host.result().ok());
  EXPECT_EQ(got, (std::vector<FrameType>{FrameType::StreamStart, FrameType::Chunk,
                                         FrameType::StreamEnd, FrameType::End}));
  EXPECT_TRUE(entry_gone);
}

TEST_F(RoutingLoopTest, CancellingARequestCancelsItsPeerCallsWithTheSameReason) {
  Latch called;
  std::atomic<int> cut{0};
  InProcessHost host(runtime_, fake_launcher([&](FakeRequest& r) {
                       PeerCalls peers;
                       peers.make(r, {id(501), id(502)});
                       called.open();
                       // Both receivers must be cut, not only the first; cut is compared with 2 at
                       // the end.
                       for (auto& [call, rx] : peers.calls) {
                         auto f = rx.recv_for(std::chrono::seconds(60));
                         if (f.status == common::RecvStatus::kDisconnected) ++cut;
                       }
                       r.end_ok();
                     }));
  host.open();
  host.send(testing::req(id(1), kWorkCap));
  ASSERT_TRUE(called.wait());
  host.send(testing::cancel(id(1), "ABORTED"));
  // A map, since the test does not rely on which of the two calls is cancelled first.
  std::map<uint64_t, std::string> cancels;
  for (int i = 0; i < 2; ++i) {
    std::optional<Frame> f = host.next();
    ASSERT_TRUE(f);
    ASSERT_EQ(f->frame_type, FrameType::Cancel);
    cancels.emplace(*f->id.as_uint(), f->cancel_reason()->code.value_or(""));
  }
  EXPECT_EQ(cancels, (std::map<uint64_t, std::string>{{501, "ABORTED"}, {502, "ABORTED"}}));
  // The request's own ERR comes last, after the CANCELs for its calls, and has the same code as
  // they do.
  expect_err(host.next(), id(1), "ABORTED", AttributionClass::Internal,
             "Request aborted by the host");
  host.close_input();
  EXPECT_TRUE(host.result().ok());
  EXPECT_EQ(cut.load(), 2);
}

TEST_F(RoutingLoopTest, CloseStreamClosesTheNamedLiveFeedsOrAllOfThem) {
  struct Case {
    const char* name;
    // Without a value the CLOSE_STREAM names no stream and closes every feed of the request.
    std::optional<std::string> stream;
    std::vector<bool> want_stopped;  // feeds "a", "b"
  };
  const Case cases[] = {
      {"one stream", "b", {false, true}},
      {"no stream id", std::nullopt, {true, true}},
      {"no such stream", "c", {false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New feeds for each case, because a stop request stays set. The test keeps its own pointers,
    // so it can still look at them after the request has ended.
    std::vector<std::shared_ptr<FeedShared>> feeds;
    for (int i = 0; i < 2; ++i) {
      feeds.push_back(std::make_shared<FeedShared>(1, OverrunPolicy::kDropOldest, nullptr));
    }
    Latch filed, release;
    InProcessHost host(runtime_, fake_launcher([&](FakeRequest& r) {
                         // for_stream ties the feed to the stream id by which a CLOSE_STREAM can
                         // name it.
                         r.start.live_feeds->add(LiveFeedHandle(feeds[0]).for_stream("a"));
                         r.start.live_feeds->add(LiveFeedHandle(feeds[1]).for_stream("b"));
                         filed.open();
                         release.wait();
                         r.end_ok();
                       }));
    host.open();
    host.send(testing::req(id(1), kWorkCap));
    // Both feeds must be filed before the frame is sent, or it would find nothing to close.
    ASSERT_TRUE(filed.wait());
    Frame close(FrameType::CloseStream, id(1));
    close.stream_id = c.stream;
    host.send(close);
    // A frame routed after the CLOSE_STREAM shows the loop has handled it.
    host.send(testing::HostHello{}.frame());
    // This is the ERR that refuses the late HELLO. Frames are handled in order, so once it arrives
    // the CLOSE_STREAM before it has been dealt with.
    ASSERT_TRUE(host.next());
    EXPECT_EQ(feeds[0]->stop_requested(), c.want_stopped[0]);
    EXPECT_EQ(feeds[1]->stop_requested(), c.want_stopped[1]);
    release.open();
    ASSERT_TRUE(host.next());
    // The request's end closes what is left.
    host.close_input();
    EXPECT_TRUE(host.result().ok());
    // Even a feed that no CLOSE_STREAM named is stopped once its request is over.
    EXPECT_TRUE(feeds[0]->stop_requested() && feeds[1]->stop_requested());
  }
}

// --- The end of the host's input -------------------------------------------------------

TEST_F(RoutingLoopTest, EndOfInputLetsRunningHandlersFinishAndWritesTheirFrames) {
  CreditedWriter writer;
  Latch release;
  // Five chunks stay below the initial credit of 32, so this writer never needs a grant that could
  // no longer come.
  FakeBody write_five = writer.body(runtime_, 5);
  InProcessHost host(runtime_, fake_launcher([&](FakeRequest& r) {
                       release.wait();
                       write_five(r);
                     }));
  host.open();
  host.send(testing::req(id(1), kWorkCap));
  host.send(Frame::end(id(1), std::nullopt));
  // The input is closed while the handler is still held by release, so it writes its output only
  // afterwards.
  host.close_input();
  release.open();
  std::vector<Frame> frames = host.frames().until_end();
  EXPECT_TRUE(host.result().ok());
  ASSERT_EQ(frames.size(), 8u);  // STREAM_START, 5 CHUNKs, STREAM_END, END
  EXPECT_EQ(frames.back().frame_type, FrameType::End);
  EXPECT_FALSE(writer.failure);
}

// Handlers that wait for something only the host could give: when the host's
// input ends, each must be released so that the run ends.
TEST_F(RoutingLoopTest, EndOfInputReleasesHandlersWaitingForTheHost) {
  struct Case {
    const char* name;
    // The body opens ready just before it starts to wait, and stores in outcome how the wait
    // ended.
    std::function<void(FakeRequest&, Latch& ready, std::string& outcome)> body;
    std::string want;
  };
  std::vector<Case> cases;
  cases.push_back({"input without END",
                   [](FakeRequest& r, Latch& ready, std::string& outcome) {
                     ready.open();
                     // The host sends no END in this test, so the input can finish only by being
                     // cut.
                     auto [frames, ended] = r.read_input();
                     outcome = ended ? "ended" : "cut";
                     r.err("input cut");
                   },
                   "cut"});
  cases.push_back({"peer call without response",
                   [](FakeRequest& r, Latch& ready, std::string& outcome) {
                     PeerCalls peers;
                     // The host never answers id 600; only the end of its input can release the
                     // receiver.
                     peers.make(r, {id(600)});
                     ready.open();
                     auto f = peers.calls[0].second.recv_for(std::chrono::seconds(60));
                     outcome = f.status == common::RecvStatus::kDisconnected ? "cut" : "answered";
                     r.err("peer cut");
                   },
                   "cut"});
  cases.push_back({"live feed never closed",
                   [](FakeRequest& r, Latch& ready, std::string& outcome) {
                     auto feed =
                         std::make_shared<FeedShared>(1, OverrunPolicy::kDropOldest, nullptr);
                     r.start.live_feeds->add(LiveFeedHandle(feed).for_stream("cam"));
                     ready.open();
                     // Nobody sends a CLOSE_STREAM, so the stop request has to come from the end
                     // of the input itself.
                     await([&] { return feed->stop_requested(); });
                     outcome = "stopped";
                     r.end_ok();
                   },
                   "stopped"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Latch ready;
    std::string outcome;
    InProcessHost host(runtime_, fake_launcher([&](FakeRequest& r) { c.body(r, ready, outcome); }));
    host.open();
    host.send(testing::req(id(1), kWorkCap));
    ASSERT_TRUE(ready.wait());
    host.close_input();
    std::vector<Frame> frames = host.frames().until_end();
    EXPECT_TRUE(host.result().ok());
    EXPECT_EQ(outcome, c.want);
    ASSERT_FALSE(frames.empty());
    // Unlike a cancel, the end of the input leaves the final frame to the handler, so its own END
    // or ERR must still be written.
    EXPECT_TRUE(frames.back().frame_type == FrameType::End ||
                frames.back().frame_type == FrameType::Err);
  }
}

TEST_F(RoutingLoopTest, EndOfInputFailsAWriterWaitingForCreditOnceItsCreditIsSpent) {
  CreditedWriter writer;
  InProcessHost host(runtime_, fake_launcher(writer.body(runtime_, 40)));
  host.open();
  host.send(testing::req(id(1), kWorkCap));
  ASSERT_TRUE(host.next());  // STREAM_START
  EXPECT_EQ(count_chunks(host, 32), 32);
  // As above, the writer must be blocked first, so that closing the input meets a writer that is
  // really waiting.
  await([&] { return writer.waiting() == 1; });
  host.close_input();
  std::vector<Frame> frames = host.frames().until_end();
  EXPECT_TRUE(host.result().ok());
  // All 32 credits were spent, so the wait for the 33rd fails with the reason for which the gate
  // was closed.
  EXPECT_EQ(writer.failure, "Handler error: credit gate closed: INPUT_ENDED");
  // Only the writer's ERR is left: it returns without a STREAM_END, and chunk 33 was never sent.
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].frame_type, FrameType::Err);
}

TEST_F(RoutingLoopTest, AReqReusingTheIdOfARunningRequestIsRefusedAndTheFirstGoesOn) {
  Latch release;
  std::atomic<size_t> first_input{0};
  Counted counted;
  InProcessHost host(runtime_, fake_launcher(counted.wrap([&](FakeRequest& r) {
                       auto [frames, ended] = r.read_input();
                       first_input = frames.size();
                       release.wait();
                       r.end_ok();
                     })));
  host.open();
  // With a single slot, a mistake in counting shows: a slot that is not given back would leave
  // request 3 waiting in line for ever.
  set_capacity(host, 1);
  host.send(testing::req(id(1), kWorkCap));
  Frame again = testing::req(id(1), kWorkCap);
  // A routing id of its own tells the two apart: the refusal must bear id 2, while the END of the
  // first request bears none.
  again.routing_id = id(2);
  host.send(again);
  std::optional<Frame> refusal = host.next();
  expect_err(refusal, id(1), "PROTOCOL_ERROR", AttributionClass::Internal,
             "REQ reuses the id of a request that is still queued or running");
  EXPECT_EQ(refusal->routing_id, id(2));
  // The first request still gets its input, and ends normally.
  host.send(Frame::stream_start(id(1), "a", "media:", std::nullopt));
  host.send(Frame::end(id(1), std::nullopt));
  release.open();
  std::optional<Frame> end = host.next();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->frame_type, FrameType::End);
  EXPECT_EQ(end->id, id(1));
  EXPECT_EQ(end->routing_id, std::nullopt);
  // The STREAM_START and the END, both sent after the refusal, so the duplicate did not take over
  // the first request's input.
  EXPECT_EQ(first_input.load(), 2u);
  // Its pool slot was released once: the next request runs (it may wait in
  // line until the loop has cleared up after the first).
  host.send(testing::req(id(3), kWorkCap));
  host.send(Frame::end(id(3), std::nullopt));
  // Passes over the queued and dequeued LOGs that request 3 may get, and checks that each frame
  // belongs to it.
  do {
    end = host.next();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->id, id(3));
  } while (end->frame_type == FrameType::Log);
  EXPECT_EQ(end->frame_type, FrameType::End);
  host.close_input();
  EXPECT_TRUE(host.result().ok());
  // Requests 1 and 3; the duplicate never reached a handler.
  EXPECT_EQ(counted.starts.load(), 2);
}

TEST_F(RoutingLoopTest, AReqReusingTheIdOfAQueuedRequestIsRefusedAndTheFirstStillRuns) {
  Latch release;
  InProcessHost host(runtime_, fake_launcher([&](FakeRequest& r) {
                       // Request 1 holds the only slot, which keeps request 2 in line while its id
                       // is used again.
                       if (r.id() == id(1)) release.wait();
                       r.end_ok();
                     }));
  host.open();
  set_capacity(host, 1);
  host.send(testing::req(id(1), kWorkCap));
  host.send(testing::req(id(2), kWorkCap));
  ASSERT_EQ(meta_text(*host.next(), "level"), "queued");
  Frame again = testing::req(id(2), kWorkCap);
  // The duplicate has a routing id that the queued request lacks.
  again.routing_id = id(9);
  host.send(again);
  expect_err(host.next(), id(2), "PROTOCOL_ERROR", AttributionClass::Internal,
             "REQ reuses the id of a request that is still queued or running");
  release.open();
  std::vector<std::pair<uint64_t, FrameType>> seen;
  for (int i = 0; i < 3; ++i) {
    std::optional<Frame> f = host.next();
    ASSERT_TRUE(f);
    seen.emplace_back(*f->id.as_uint(), f->frame_type);
  }
  // Request 2 is dequeued and ended exactly once, so the duplicate neither removed it from the
  // line nor added a second entry.
  EXPECT_EQ(seen, (std::vector<std::pair<uint64_t, FrameType>>{
                      {1, FrameType::End}, {2, FrameType::Log}, {2, FrameType::End}}));
  host.close_input();
  EXPECT_TRUE(host.result().ok());
}

TEST(PendingPeerRequestsTest, AfterCloseAllEveryCallEndsAtOnce) {
  PendingPeerRequests table;
  auto [before_tx, before_rx] = common::make_channel<Frame>();
  // The entry holds the calling request's id, its routing id, here absent, and the sending end of
  // the channel.
  table.insert(id(1), PendingPeerRequest{id(9), std::nullopt, std::move(before_tx)});
  table.close_all();
  // try_recv does not wait, so the call must already be cut when close_all returns.
  EXPECT_EQ(before_rx.try_recv().status, common::RecvStatus::kDisconnected);
  // A call made once the host can no longer answer must not wait for ever.
  auto [late_tx, late_rx] = common::make_channel<Frame>();
  table.insert(id(2), PendingPeerRequest{id(9), std::nullopt, std::move(late_tx)});
  EXPECT_EQ(late_rx.try_recv().status, common::RecvStatus::kDisconnected);
  EXPECT_EQ(table.size(), 0u);
  // A late insert keeps no entry, so a response to that call finds no taker and deliver reports
  // false.
  EXPECT_FALSE(table.deliver(id(2), Frame::end(id(2), std::nullopt)));
}

TEST(IsIdentityRequestTest, AnyTextEquivalentToTheIdentityCap) {
  EXPECT_TRUE(is_identity_request("cap:effect=none"));
  EXPECT_TRUE(is_identity_request("cap:effect=none;in=media:;out=media:"));
  // An ordinary cap is no identity request, and text that does not parse gives false too and not
  // an error.
  EXPECT_FALSE(is_identity_request(kWorkCap));
  EXPECT_FALSE(is_identity_request("not a cap"));
}

}  // namespace
}  // namespace trevik::cartridge_runtime
