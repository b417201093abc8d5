// Peer calls: the frames a call sends, in order, the table of pending calls
// that the routing loop reads, and the failures of a call.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cartridge_runtime/cli_test_util.h"
#include "cartridge_runtime/demux_test_util.h"
#include "support/recording_frame_sender.h"
#include "trevik/cartridge_runtime/peer_invoker.h"
#include "trevik/cartridge_runtime/peer_invoker_impl.h"
#include "trevik/cartridge_runtime/pending_peer_requests.h"

namespace trevik::cartridge_runtime {
namespace {

using testing::bytes_of;
using testing::FlowFrames;
using testing::show;

constexpr const char* kCap = R"(cap:in="media:textable";op=summarize;out="media:textable")";

// One connection as a handler's invoker sees it: the output channel (read here
// in place of the writer), the pending table and the credit router.
struct Connection {
  // Invokers get a plain pointer to this pool, so a Connection must outlive the invokers made from
  // it.
  common::CachedThreadPool pool;
  std::optional<common::Sender<Frame>> output_tx;
  // Optional so that a test can destroy the receiver with reset(), which is how a closed output
  // channel is produced.
  std::optional<common::Receiver<Frame>> output;
  std::shared_ptr<PendingPeerRequests> pending = std::make_shared<PendingPeerRequests>();
  std::shared_ptr<DropCounters> drops = std::make_shared<DropCounters>();
  CreditRouter router;

  Connection() {
    auto [tx, rx] = common::make_channel<Frame>();
    output_tx.emplace(std::move(tx));
    output.emplace(std::move(rx));
  }

  std::shared_ptr<PeerInvokerImpl> invoker(MessageId parent, std::optional<uint64_t> credit,
                                           uint64_t max_chunk = 4) {
    // Without a credit value the invoker gets no router, and argument streams run without gates.
    // The 0 passed as credit then stands for "none given", not for a gate that starts empty.
    std::optional<CreditRouter> credit_router;
    if (credit) credit_router = router;
    // 900 is the routing id of the parent request. It is kept in the pending entry and is not put
    // on the frames of the call.
    return std::make_shared<PeerInvokerImpl>(
        PeerInvokerImpl::Config{parent, MessageId::uint(900), *output_tx, pending, drops,
                                credit_router, max_chunk, credit.value_or(0), &pool});
  }

  // The next frame the call put out; fails the test after 20 s without one.
  Frame next() {
    auto got = output->recv_for(std::chrono::seconds(20));
    EXPECT_EQ(got.status, common::RecvStatus::kItem);
    // A placeholder so that a timeout still returns a frame; the EXPECT above has already failed
    // the test.
    return got.item ? std::move(*got.item) : Frame(FrameType::Heartbeat, MessageId::uint(0));
  }
  // Takes what is queued at this moment and does not wait. The result is complete when the call
  // has returned or is known to be blocked.
  std::vector<Frame> drain() {
    std::vector<Frame> out;
    for (auto got = output->try_recv(); got.item; got = output->try_recv()) {
      out.push_back(std::move(*got.item));
    }
    return out;
  }
};

// A whole call made on a thread of its own. A call still running when the
// test ends (it has failed then) is left behind.
class BackgroundCall {
 public:
  using Outcome = common::Result<PeerResponse, RuntimeError>;
  BackgroundCall(std::shared_ptr<PeerInvoker> invoker, std::vector<PeerArgument> arguments) {
    // The thread shares ownership of the promise and copies the invoker and arguments, so a call
    // left running can still store its result after this object is gone.
    auto result = std::make_shared<std::promise<Outcome>>();
    done_ = result->get_future();
    thread_ = std::thread([invoker, arguments, result] {
      result->set_value(invoker->call_with_bytes(kCap, arguments));
    });
  }
  ~BackgroundCall() {
    // An invalid future means take() has already collected the result, so the thread is done or
    // about to be and can be joined. The order of the two tests matters, because waiting on an
    // invalid future is undefined. A call still running is detached, as joining it could hang the
    // whole test run.
    if (!done_.valid() || finished_within(std::chrono::milliseconds(0))) {
      thread_.join();
    } else {
      thread_.detach();
    }
  }
  // To be called before take(), which uses the future up.
  bool finished_within(std::chrono::milliseconds limit) {
    return done_.wait_for(limit) == std::future_status::ready;
  }
  Outcome take() { return done_.get(); }

 private:
  std::future<Outcome> done_;
  std::thread thread_;
};

// Reduces a frame to its kind and its one telling number, so a wrong order prints as readable
// names. CHUNK and STREAM_END must have their index and count set.
std::string describe(const Frame& f) {
  std::string out(f.frame_type.debug_name());
  if (f.frame_type == FrameType::Chunk) out += " #" + std::to_string(*f.chunk_index);
  if (f.frame_type == FrameType::StreamEnd) out += " count=" + std::to_string(*f.chunk_count);
  return out;
}

TEST(PeerCallTest, ArgumentsFollowTheRequestInOrderThenEnd) {
  Connection c;
  const MessageId parent = MessageId::new_uuid();
  auto invoker = c.invoker(parent, std::nullopt, /*max_chunk=*/4);
  const Meta call_meta = testing::meta("k", 5);
  auto response = invoker->call_with_bytes_and_meta(
      kCap, {{"media:a", bytes_of("hello!")}, {"media:b", {}}}, call_meta);
  ASSERT_TRUE(response.ok()) << response.error();

  std::vector<Frame> frames = c.drain();
  std::vector<std::string> kinds;
  for (const Frame& f : frames) kinds.push_back(describe(f));
  // "hello!" is 6 bytes at a maximum of 4, so it needs two chunks. The empty second argument still
  // gets its START and an END with count 0, which lets the host tell an empty argument from a
  // missing one.
  EXPECT_EQ(kinds, (std::vector<std::string>{"Req", "StreamStart", "Chunk #0", "Chunk #1",
                                             "StreamEnd count=2", "StreamStart",
                                             "StreamEnd count=0", "End"}));
  // Stops here on a wrong number, since the checks below index up to frames[7].
  ASSERT_EQ(frames.size(), 8u);

  const Frame& req = frames[0];
  const MessageId call = req.id;
  EXPECT_NE(call, parent);
  EXPECT_TRUE(call.is_uuid());
  EXPECT_EQ(req.cap, kCap);
  EXPECT_EQ(req.payload, Bytes{});
  EXPECT_EQ(req.content_type, "application/cbor");
  EXPECT_EQ(req.routing_id, std::nullopt);
  const Bytes parent_bytes(parent.as_uuid()->begin(), parent.as_uuid()->end());
  // The request names its parent in the metadata, here as the 16 raw bytes of the UUID. The
  // caller's own metadata is not on the REQ but on every argument's STREAM_START.
  EXPECT_EQ(*req.meta, (Meta{{"parent_rid", CborValue::bytes(parent_bytes)}}));

  for (const Frame& f : frames) {
    EXPECT_EQ(f.id, call);
    EXPECT_EQ(f.routing_id, std::nullopt);
  }
  const Frame& first = frames[1];
  const Frame& second = frames[5];
  EXPECT_EQ(first.media_urn, "media:a");
  EXPECT_EQ(second.media_urn, "media:b");
  EXPECT_EQ(first.meta, call_meta);
  EXPECT_EQ(second.meta, call_meta);
  EXPECT_NE(first.stream_id, second.stream_id);
  for (const Frame* start : {&first, &second}) {
    // Accepts both an absent flag and false; only an explicit true would be wrong.
    EXPECT_NE(start->is_sequence, std::optional<bool>(true));
    ASSERT_TRUE(start->stream_id);
    EXPECT_EQ(start->stream_id->size(), 36u);
    EXPECT_EQ(start->stream_id->find_first_not_of("0123456789abcdef-"), std::string::npos);
    // In the 8-4-4-4-12 form of a UUID the version digit is at index 14, after 8 + 1 + 4 + 1
    // characters.
    EXPECT_EQ((*start->stream_id)[14], '4');  // version 4
  }
  Bytes sent;
  for (size_t i : {2u, 3u}) {
    EXPECT_EQ(frames[i].stream_id, first.stream_id);
    const CborValue value = testing::decode(*frames[i].payload);
    sent.insert(sent.end(), value.as_bytes()->begin(), value.as_bytes()->end());
  }
  EXPECT_EQ(sent, bytes_of("hello!"));
  EXPECT_EQ(frames[7].eof, true);
  EXPECT_EQ(frames[7].payload, std::nullopt);

  // The routing loop finds the call, under its parent, and passes the host's
  // answer on; after the END nothing more reaches the response.
  EXPECT_EQ(c.pending->children_of(parent), (std::vector<MessageId>{call}));
  // The lookup goes by the parent's request id; the routing id 900 finds nothing.
  EXPECT_TRUE(c.pending->children_of(MessageId::uint(900)).empty());
  FlowFrames host{call};
  EXPECT_TRUE(c.pending->deliver(call, host.start("r", "media:textable")));
  EXPECT_TRUE(c.pending->deliver(call, host.chunk("r", CborValue::uint(42))));
  EXPECT_TRUE(c.pending->deliver(call, host.end_stream("r")));
  // Passes the frame on and takes the entry out, which is why the id is unknown afterwards and a
  // late chunk is refused.
  EXPECT_TRUE(c.pending->deliver_last(call, host.end()));
  EXPECT_FALSE(c.pending->contains(call));
  EXPECT_FALSE(c.pending->deliver(call, host.chunk("r", CborValue::uint(1))));

  auto reader = std::make_shared<PeerResponse>(std::move(response).value());
  auto items = std::make_shared<std::vector<std::string>>();
  testing::finishes([reader, items] {
    // The loop ends because the END was delivered. Without it, the reader would have nothing that
    // tells it to stop waiting.
    for (auto item = reader->next_item(); item; item = reader->next_item()) {
      items->push_back(item->data()->ok() ? show(item->data()->value())
                                          : show(item->data()->error()));
    }
  });
  EXPECT_EQ(*items, (std::vector<std::string>{"42"}));
}

TEST(PeerCallTest, IntegerParentIdIsSentAsANumber) {
  Connection c;
  auto call = c.invoker(MessageId::uint(12), std::nullopt)->call(kCap);
  ASSERT_TRUE(call.ok());
  Frame req = c.next();
  EXPECT_EQ(*req.meta, (Meta{{"parent_rid", CborValue::uint(12)}}));
  // Removing hands the entry back, which gives a view of the parent ids stored with the call.
  auto pending = c.pending->remove(call->request_id());
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->parent_request_id, MessageId::uint(12));
  EXPECT_EQ(pending->parent_routing_id, MessageId::uint(900));
}

// The routing loop may look a response's id up the moment the REQ is out.
TEST(PeerCallTest, CallIsPendingBeforeItsRequestIsOut) {
  Connection c;
  auto invoker = c.invoker(MessageId::uint(1), std::nullopt);
  // The order under test is a race between two threads, so it is repeated often enough for a wrong
  // order to have many chances to show.
  constexpr int kCalls = 1000;
  std::atomic<int> missing{0};
  std::thread router([&] {
    for (int i = 0; i < kCalls; ++i) {
      Frame req = c.next();
      if (!c.pending->contains(req.id)) ++missing;
    }
  });
  for (int i = 0; i < kCalls; ++i) ASSERT_TRUE(invoker->call(kCap).ok());
  router.join();
  EXPECT_EQ(missing.load(), 0);
  // The returned calls are dropped at once and unfinished, yet their entries stay: dropping the
  // object does not take a call out of the table.
  EXPECT_EQ(c.pending->size(), static_cast<size_t>(kCalls));
}

TEST(PeerCallTest, RefusalsLeaveNothingBehind) {
  {
    SCOPED_TRACE("a cap that does not parse is refused before anything is registered or sent");
    Connection c;
    auto call = c.invoker(MessageId::uint(1), std::nullopt)->call("nonsense");
    ASSERT_FALSE(call.ok());
    EXPECT_EQ(call.error().to_string(), "Peer request error: Invalid cap URN: 'nonsense'");
    EXPECT_EQ(c.pending->size(), 0u);
    EXPECT_TRUE(c.drain().empty());
  }
  {
    SCOPED_TRACE("a closed output channel fails the call and takes its entry out again");
    Connection c;
    auto invoker = c.invoker(MessageId::uint(1), std::nullopt);
    // With the receiver gone, sending the REQ fails. The call was registered before that, so the
    // error path has to remove its entry again.
    c.output.reset();
    auto call = invoker->call(kCap);
    ASSERT_FALSE(call.ok());
    EXPECT_EQ(call.error().to_string(), "Peer request error: Output channel closed");
    EXPECT_EQ(c.pending->size(), 0u);
  }
  {
    SCOPED_TRACE("command-line mode has no host to call");
    NoPeerInvoker none;
    auto response = none.call_with_bytes(kCap, {{"media:a", bytes_of("x")}});
    ASSERT_FALSE(response.ok());
    EXPECT_EQ(response.error().to_string(),
              "Peer request error: Peer invocation not supported in this context");
  }
}

TEST(PeerCallTest, FinishEndsTheCallOnce) {
  Connection c;
  auto call = c.invoker(MessageId::uint(1), std::nullopt)->call(kCap);
  ASSERT_TRUE(call.ok());
  // call() has sent the REQ and finish() sends the END. The second finish() fails without another
  // END, so the frames below are exactly these two.
  ASSERT_TRUE(call->finish().ok());
  auto again = call->finish();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().to_string(), "Peer request error: PeerCall already finished");
  std::vector<std::string> kinds;
  for (const Frame& f : c.drain()) kinds.push_back(describe(f));
  EXPECT_EQ(kinds, (std::vector<std::string>{"Req", "End"}));
}

// Argument streams of a call under credit wait on gates that the routing loop
// feeds from the host's CREDIT frames.
TEST(PeerCallTest, ArgumentsWaitForTheHostsCredit) {
  Connection c;
  // "abcdef" at 2 bytes per chunk needs three units of credit, and the stream starts with one.
  auto invoker = c.invoker(MessageId::uint(1), /*credit=*/1, /*max_chunk=*/2);
  BackgroundCall caller(invoker, {{"media:a", bytes_of("abcdef")}});

  Frame req = c.next();
  Frame start = c.next();
  Frame chunk0 = c.next();
  EXPECT_EQ(chunk0.frame_type, FrameType::Chunk);
  // One unit of credit: the second CHUNK waits for the host.
  EXPECT_FALSE(caller.finished_within(std::chrono::milliseconds(50)));
  EXPECT_TRUE(c.drain().empty());
  // The grant is addressed by the call's id and the stream id read from its STREAM_START. Five
  // units are more than the two chunks left need, so the call runs to its end.
  EXPECT_TRUE(c.router.grant(Frame::credit_frame(req.id, start.stream_id, 5, true)));
  ASSERT_TRUE(caller.finished_within(std::chrono::seconds(20)));
  EXPECT_TRUE(caller.take().ok());
  std::vector<std::string> kinds;
  for (const Frame& f : c.drain()) kinds.push_back(describe(f));
  EXPECT_EQ(kinds, (std::vector<std::string>{"Chunk #1", "Chunk #2", "StreamEnd count=3", "End"}));
}

// An argument that cannot be sent fails the call with its own error, and the
// call is not ended: the host never takes a cut-off argument for whole.
TEST(PeerCallTest, FailedArgumentLeavesTheCallWithoutEnd) {
  Connection c;
  auto invoker = c.invoker(MessageId::uint(1), /*credit=*/1, /*max_chunk=*/2);
  BackgroundCall caller(invoker, {{"media:a", bytes_of("abcdef")}, {"media:b", bytes_of("z")}});

  Frame req = c.next();
  (void)c.next();  // STREAM_START
  (void)c.next();  // the one CHUNK the credit allows
  // Closes the gate the call is blocked on, by request id alone. The reason ends up in the error
  // that the caller gets.
  c.router.close_request(req.id, "CANCELLED");
  ASSERT_TRUE(caller.finished_within(std::chrono::seconds(20)));
  auto response = caller.take();
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().to_string(), "Handler error: credit gate closed: CANCELLED");
  // No STREAM_END for the cut-off argument, no frame of the second argument and no END.
  EXPECT_TRUE(c.drain().empty());
  // The entry stays, unlike after a refused REQ: the host has seen this request, so frames for it
  // can still arrive.
  EXPECT_TRUE(c.pending->contains(req.id));
}

}  // namespace
}  // namespace trevik::cartridge_runtime
