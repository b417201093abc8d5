// The frame output path end to end: ChannelFrameSender -> output channel ->
// forwarder -> writer queue -> writer thread -> a real pipe, read back and
// decoded by the host's end.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/cached_thread_pool.h"
#include "common/channel.h"
#include "common/process.h"
#include "host_end.h"
#include "platform/pipe_capacity.h"
#include "trevik/cartridge_runtime/channel_frame_sender.h"
#include "trevik/cartridge_runtime/forwarder.h"
#include "trevik/cartridge_runtime/frame_writev.h"
#include "trevik/cartridge_runtime/runtime_events.h"
#include "trevik/cartridge_runtime/writer_thread.h"
#include "trevik/flow/terminated_flows.h"
#include "trevik/frame_codec.h"
#include "trevik/io/frame_format.h"
#include "trevik/io/handshake.h"

namespace trevik::cartridge_runtime {
namespace {

using testing::HostEnd;

// What the host saw of a frame: enough to check gating and numbering.
struct Seen {
  FrameType type;
  MessageId id;
  std::optional<MessageId> routing_id;
  uint64_t seq;
  // Member-wise equality lets whole vectors of Seen be compared in one EXPECT_EQ, so a missing,
  // extra or reordered frame fails just like a wrong number.
  bool operator==(const Seen&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it to print a mismatch as readable
// text.
void PrintTo(const Seen& s, std::ostream* os) {
  *os << s.type << " " << s.id
      << " rid=" << (s.routing_id ? s.routing_id->debug_string() : std::string("none"))
      << " seq=" << s.seq;
}

// Keeps the order in which the frames were read and leaves out the payload; tests that care about
// content compare the Frame itself.
std::vector<Seen> seen(const std::vector<Frame>& frames) {
  std::vector<Seen> out;
  for (const Frame& f : frames) out.push_back({f.frame_type, f.id, f.routing_id, f.seq});
  return out;
}

// Takes the frame by value, so a temporary is moved through while a named frame, such as a case
// table entry, is copied and stays unchanged.
Frame routed(Frame f, std::optional<MessageId> routing_id) {
  f.routing_id = std::move(routing_id);
  return f;
}

// Equal arguments give equal frames, so a test can build the expected frame afresh instead of
// keeping the one it sent.
Frame chunk(const MessageId& id, size_t bytes = 8) {
  return Frame::chunk(id, "stream-1", 0, Bytes(bytes, 0x5A), 0, 0);
}

// Owns its strings, because the sink receives the message and fields only as views.
struct Event {
  EventLevel level;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
};

// Collects runtime events from any thread.
class EventLog {
 public:
  EventLog() {
    // The sink captures `this`, so the log has to stay at one address while it is installed. The
    // event is built before the lock is taken, which keeps string copying out of the critical
    // section.
    set_runtime_event_sink(
        [this](EventLevel level, std::string_view message, std::span<const EventField> fields) {
          Event e{level, std::string(message), {}};
          for (const EventField& f : fields) e.fields.emplace_back(std::string(f.name), f.value);
          std::lock_guard lock(mu_);
          events_.push_back(std::move(e));
        });
  }
  // Replaces the sink that points at this object before the mutex and the vector are destroyed.
  ~EventLog() { set_runtime_event_sink({}); }

  // Matches the whole message text and returns the earliest match as a copy, so the caller can
  // inspect it without the lock while other threads go on appending.
  std::optional<Event> find(std::string_view message) {
    std::lock_guard lock(mu_);
    for (const Event& e : events_) {
      if (e.message == message) return e;
    }
    return std::nullopt;
  }

 private:
  std::mutex mu_;
  std::vector<Event> events_;
};

// Members are destroyed in reverse order of declaration: if a failed assertion skips finish(),
// sender_ still goes first, then writer_, then the pool the forwarder was spawned on, and the
// host's pipe end after them.
class OutputPathTest : public ::testing::Test {
 protected:
  // With SIGPIPE ignored, a write to a pipe with no reader returns EPIPE instead of killing the
  // test process.
  void SetUp() override { common::ignore_sigpipe(); }

  // The writer thread over the host pipe, the forwarder, and a frame sender.
  void start(const Limits& limits, bool host_reads = true) {
    // Reading starts before anything is written; without a reader, the writer would block as soon
    // as the pipe was full.
    if (host_reads) host_.start_reading();
    // The counters are shared with the writer, so tests can still read them after it has closed.
    auto writer = WriterThread::start(host_.take_write_fd(), limits, stragglers_, drops_);
    // A failed ASSERT in a helper returns from the helper only; the calling test carries on.
    ASSERT_TRUE(writer.ok()) << writer.error();
    writer_.emplace(std::move(writer).value());
    auto [tx, rx] = common::make_channel<Frame>();
    ASSERT_TRUE(spawn_forwarder(pool_, std::move(rx), writer_->queue()));
    // sender_ ends up with the channel's one sending end, so resetting it is what ends the
    // forwarder's input.
    sender_ = std::make_shared<ChannelFrameSender>(std::move(tx), drops_);
  }

  void send(const Frame& f) {
    auto sent = sender_->send(f);
    ASSERT_TRUE(sent.ok()) << sent.error();
  }

  // The normal end: the senders go, the writer drains its queue and closes the
  // pipe; returns what the host read.
  std::vector<Frame> finish() {
    // The sender goes before close(), so that no more frames can enter the channel while the path
    // drains. The host's frames are collected last, once the writer has closed the pipe.
    sender_.reset();
    writer_->close();
    return host_.frames();
  }

  std::shared_ptr<StragglerCounters> stragglers_ = std::make_shared<StragglerCounters>();
  std::shared_ptr<DropCounters> drops_ = std::make_shared<DropCounters>();
  HostEnd host_;
  common::CachedThreadPool pool_;
  std::optional<WriterThread> writer_;
  std::shared_ptr<ChannelFrameSender> sender_;
};

// Twelve frames are sent and eight arrive. The four missing ones all belong to flow (req, r1) and
// come after its END.
TEST_F(OutputPathTest, FramesAfterTheEndOfTheirFlowAreSuppressedAndTheRoutingIdIsPartOfTheFlow) {
  start(kOwnLimits);
  const MessageId req = MessageId::new_uuid();
  const MessageId r1 = MessageId::uint(101);
  const MessageId r2 = MessageId::uint(102);

  send(routed(Frame::stream_start(req, "stream-1", "media:bytes", false), r1));
  send(routed(chunk(req), r1));
  send(routed(Frame::end(req, std::nullopt), r1));
  // Flow (req, r1) has ended.
  send(routed(chunk(req), r1));
  send(routed(Frame::stream_end(req, "stream-1", 1), r1));
  // A progress frame travels as type Log, which is why it appears under Log in the straggler
  // counts below.
  send(routed(Frame::progress(req, "late", 0.5f), r1));
  // Credit passes even though its flow has ended, and it takes no number from that flow: it
  // arrives with seq 0, not 3.
  send(routed(Frame::credit_frame(req, std::string("stream-1"), 4, true), r1));  // not flow data
  // The same request id under another routing id, and under none, are other flows.
  send(routed(chunk(req), r2));
  send(routed(chunk(req), std::nullopt));
  // An ERR ends a flow just as END does. The next chunk under r2 is suppressed, while the one
  // without a routing id still goes out as seq 1 of its own flow.
  send(routed(Frame::err(req, "X", AttributionClass::Input, "m", std::nullopt).value(), r2));
  send(routed(chunk(req), r2));
  send(routed(chunk(req), std::nullopt));

  std::vector<Frame> got = finish();
  EXPECT_EQ(seen(got), (std::vector<Seen>{
                           {FrameType::StreamStart, req, r1, 0},
                           {FrameType::Chunk, req, r1, 1},
                           {FrameType::End, req, r1, 2},
                           {FrameType::Credit, req, r1, 0},
                           {FrameType::Chunk, req, r2, 0},
                           {FrameType::Chunk, req, std::nullopt, 0},
                           {FrameType::Err, req, r2, 1},
                           {FrameType::Chunk, req, std::nullopt, 1},
                       }));
  ASSERT_EQ(got.size(), 8u);
  Frame want = routed(chunk(req), r1);
  want.seq = 1;
  EXPECT_EQ(got[1], want);  // written as sent, only the seq stamped

  // One chunk came after the END under r1 and one after the ERR under r2.
  EXPECT_EQ(stragglers_->get(FrameType::Chunk), 2u);
  EXPECT_EQ(stragglers_->get(FrameType::StreamEnd), 1u);
  EXPECT_EQ(stragglers_->get(FrameType::Log), 1u);
  EXPECT_EQ(stragglers_->total(), 4u);
  // Suppressed stragglers have their own counters and do not count as drops.
  EXPECT_EQ(drops_->total(), 0u);
}

TEST_F(OutputPathTest, AnEndedFlowIsForgottenAfter1024LaterFlowsEnd) {
  start(kOwnLimits);
  const MessageId first = MessageId::uint(1);
  send(chunk(first));
  send(Frame::end(first, std::nullopt));
  // These 1,023 ENDs use ids 1000 to 2022, clear of 1 and 5000. Together with `first` they fill
  // the memory of 1,024 ended flows, with `first` as the oldest entry.
  for (uint64_t k = 0; k < TerminatedFlows::kWriterCap - 1; ++k) {
    send(Frame::end(MessageId::uint(1000 + k), std::nullopt));
  }
  send(Frame::progress(first, "still remembered", 0.1f));  // suppressed
  send(Frame::end(MessageId::uint(5000), std::nullopt));   // the 1,024th: `first` is pushed out
  send(chunk(first));

  std::vector<Seen> got = seen(finish());
  // 2 frames of `first`, 1,023 ENDs, the END of 5000 and the last chunk make 1,027; only the
  // progress frame is missing.
  ASSERT_EQ(got.size(), 2 + (TerminatedFlows::kWriterCap - 1) + 2);
  EXPECT_EQ(got.front(), (Seen{FrameType::Chunk, first, std::nullopt, 0}));
  EXPECT_EQ(got[1], (Seen{FrameType::End, first, std::nullopt, 1}));
  EXPECT_EQ(got[got.size() - 2], (Seen{FrameType::End, MessageId::uint(5000), std::nullopt, 0}));
  // Written again, with a fresh count.
  EXPECT_EQ(got.back(), (Seen{FrameType::Chunk, first, std::nullopt, 0}));
  EXPECT_EQ(stragglers_->total(), 1u);
}

// Order is checked within each flow through seq, and completeness through the total: 3 * 300
// chunks plus one heartbeat make 901 frames.
TEST_F(OutputPathTest, FramesStillQueuedAtCloseAreAllWrittenInOrder) {
  start(kOwnLimits);
  // Far more than a pipe holds, so the writer is still busy when close() begins.
  constexpr uint64_t kPerFlow = 300;
  const MessageId flows[] = {MessageId::uint(1), MessageId::uint(2), MessageId::uint(3)};
  for (uint64_t n = 0; n < kPerFlow; ++n) {
    for (const MessageId& id : flows) send(chunk(id, 1'000));
  }
  {
    // A heartbeat reply, put straight on the writer queue as the reader thread does.
    common::Sender<Frame> writer_queue = writer_->queue();
    // send() on a queue yields a true value on failure, so false here means the frame was
    // accepted.
    ASSERT_FALSE(writer_queue.send(Frame(FrameType::Heartbeat, MessageId::uint(77))));
  }

  std::vector<Seen> got = seen(finish());
  ASSERT_EQ(got.size(), 3 * kPerFlow + 1);
  // The next seq expected for each flow, indexed by id minus one.
  std::vector<uint64_t> next(3, 0);
  size_t heartbeats = 0;
  for (const Seen& s : got) {
    // The heartbeat skips the channel and the forwarder, so its place among the chunks depends on
    // timing; only its arrival is checked.
    if (s.type == FrameType::Heartbeat) {
      ++heartbeats;
      continue;
    }
    // Ids 1 to 3 map to 0 to 2. An id of 0 would wrap round to a huge value, which the next
    // assertion catches before it is used as an index.
    uint64_t flow = *s.id.as_uint() - 1;
    ASSERT_LT(flow, 3u);
    EXPECT_EQ(s.seq, next[flow]++);
  }
  EXPECT_EQ(heartbeats, 1u);
  EXPECT_EQ(next, (std::vector<uint64_t>(3, kPerFlow)));
}

// A cartridge that never sends a large payload keeps the pipe the host gave it;
// the first payload of 64 KiB or more widens it to 1 MiB.
TEST_F(OutputPathTest, OnlyALargePayloadWidensTheOutputPipe) {
  {
    // Tries the widening on a throwaway pipe first, because the system may refuse it to this user;
    // the test is then skipped instead of failing for a reason outside the code.
    int probe[2];
    ASSERT_EQ(::pipe2(probe, O_CLOEXEC), 0);
    const bool can_widen = platform::widen_pipe(probe[1], size_t{1} << 20);
    ::close(probe[0]);
    ::close(probe[1]);
    if (!can_widen) GTEST_SKIP() << "this user may not have a 1 MiB pipe here";
  }
  struct Case {
    const char* name;
    std::vector<size_t> payloads;
    bool widened;
  };
  // 65,535 is one byte below the 64 KiB threshold and 65,536 is exactly on it, so the two cases
  // pin down the boundary.
  const Case cases[] = {
      {"small payloads only", {8, 1'000, 65'535, 30'000}, false},
      {"one large payload", {8, 65'536, 8}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a new pipe, as one widened by an earlier case would stay wide. The fixture's
    // own host_ is not used here.
    HostEnd host;
    // The size is read before the writer gets the descriptor, so it is the capacity the host gave.
    const int before = host.pipe_size();
    host.start_reading();
    auto writer = WriterThread::start(host.take_write_fd(), kOwnLimits, stragglers_, drops_);
    ASSERT_TRUE(writer.ok()) << writer.error();
    {
      common::Sender<Frame> queue = writer->queue();
      for (size_t n : c.payloads) ASSERT_FALSE(queue.send(chunk(MessageId::uint(1), n)));
    }
    writer->close();
    EXPECT_EQ(host.frames().size(), c.payloads.size());
    if (c.widened) {
      // At least 1 MiB, not exactly, because the kernel may round a requested capacity up.
      EXPECT_GE(host.pipe_size(), 1 << 20);
    } else {
      EXPECT_EQ(host.pipe_size(), before);
    }
  }
}

TEST_F(OutputPathTest, AFrameThatCannotBeSentEndsOnlyItsOwnFlowWithAnErr) {
  Limits limits = kOwnLimits;
  limits.max_frame = 2'048;
  // The chunk limit is lowered to match the smaller frame limit, so that the healthy chunk of
  // max_chunk bytes sent below still fits once its frame header is added.
  limits.max_chunk = chunk_limit_for_frame(limits.max_chunk, limits.max_frame);
  start(limits);

  struct Case {
    const char* name;
    Frame frame;
    const char* code;
  };
  // The byte 0xFF never occurs in valid UTF-8, so this frame fails in encoding, not on size.
  Frame not_utf8 = Frame::stream_start(MessageId::uint(3), "stream-2", "media:\xff", false);
  const std::vector<Case> cases = {
      {"chunk above max_frame", chunk(MessageId::uint(1), 5'000), "FRAME_TOO_LARGE"},
      {"END with a large final payload", Frame::end(MessageId::uint(2), Bytes(3'000, 1)),
       "FRAME_TOO_LARGE"},
      {"text that is not UTF-8", not_utf8, "FRAME_NOT_ENCODABLE"},
  };
  std::vector<std::string> messages;
  for (const Case& c : cases) {
    const MessageId rid = MessageId::uint(900);
    // The stream start takes seq 0, which leaves seq 1 for the frame that will be refused.
    send(routed(Frame::stream_start(c.frame.id, "stream-1", "media:bytes", false), rid));
    send(routed(c.frame, rid));
    send(routed(Frame::stream_end(c.frame.id, "stream-1", 1), rid));  // a straggler now
    // The writer encodes a frame after stamping its seq, and both seq and routing id count towards
    // the body size. The expected message is therefore worked out from the frame as numbered, not
    // as sent.
    Frame numbered = routed(c.frame, rid);
    numbered.seq = 1;
    auto body = encode_frame(numbered);
    messages.push_back(body.ok() ? "Frame too large: " + std::to_string(body->size()) +
                                       " bytes (max 2048)"
                                 : body.error().to_string());
  }
  // Connection traffic too large to send is dropped; no flow to end.
  Frame relay(FrameType::RelayNotify, MessageId::uint(0));
  relay.payload = Bytes(4'000, 2);
  send(relay);
  // The writer is still running.
  const MessageId healthy = MessageId::uint(50);
  send(chunk(healthy, limits.max_chunk));
  send(Frame::end(healthy, std::nullopt));

  std::vector<Frame> got = finish();
  // Twelve frames are sent; three stragglers and the relay frame vanish, leaving eight. Case k
  // owns got[2k], its stream start, and got[2k + 1], its ERR; the healthy flow fills the last two
  // places.
  ASSERT_EQ(got.size(), 2 * cases.size() + 2);
  for (size_t k = 0; k < cases.size(); ++k) {
    SCOPED_TRACE(cases[k].name);
    const MessageId& id = cases[k].frame.id;
    EXPECT_EQ(seen({got[2 * k]}),
              (std::vector<Seen>{{FrameType::StreamStart, id, MessageId::uint(900), 0}}));
    const Frame& err = got[2 * k + 1];
    // The ERR takes the refused frame's place and number.
    EXPECT_EQ(seen({err}), (std::vector<Seen>{{FrameType::Err, id, MessageId::uint(900), 1}}));
    EXPECT_EQ(err.error_code(), cases[k].code);
    EXPECT_EQ(err.error_message(), messages[k]);
    auto cls = err.attribution_class();
    ASSERT_TRUE(cls.ok());
    EXPECT_EQ(*cls, AttributionClass::Internal);
  }
  EXPECT_EQ(seen({got[2 * cases.size()], got[2 * cases.size() + 1]}),
            (std::vector<Seen>{{FrameType::Chunk, healthy, std::nullopt, 0},
                               {FrameType::End, healthy, std::nullopt, 1}}));
  EXPECT_EQ(stragglers_->get(FrameType::StreamEnd), cases.size());
  // A refused frame is counted even when an ERR goes out in its place: three cases plus the relay
  // frame make four.
  EXPECT_EQ(drops_->row_total(DropCounters::kFrameRefusedRow), cases.size() + 1);
  EXPECT_EQ(drops_->get(DropCounters::kFrameRefusedRow, FrameType::RelayNotify), 1u);
  EXPECT_EQ(drops_->row_total(DropCounters::kChannelClosedRow), 0u);
}

TEST_F(OutputPathTest, AClosedPipeStopsTheWriterAndLaterSendsFailAndAreCounted) {
  EventLog events;
  // The read end is closed before the writer starts, so even its first write must fail.
  host_.close_read();
  start(kOwnLimits, /*host_reads=*/false);

  // The first write hits the closed pipe (SIGPIPE is ignored, so this is an
  // error, not the end of the process); sends fail once the forwarder notices.
  const Frame f = chunk(MessageId::uint(1));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // This send can still succeed, since the channel stays open until the forwarder learns that the
  // writer has gone. Hence the retries, with a deadline so that a fault cannot hang the test.
  common::Result<void, RuntimeError> sent = sender_->send(f);
  while (sent.ok() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    sent = sender_->send(f);
  }
  ASSERT_FALSE(sent.ok()) << "sends never failed";
  EXPECT_EQ(sent.error().to_string(), "Handler error: Output channel closed");
  EXPECT_FALSE(sender_->send(Frame::end(MessageId::uint(1), std::nullopt)).ok());
  // The loop stops at the first failure, so exactly one chunk is counted. Chunks accepted earlier
  // were lost further down the path and are not in this row.
  EXPECT_EQ(drops_->get(DropCounters::kChannelClosedRow, FrameType::Chunk), 1u);
  EXPECT_EQ(drops_->get(DropCounters::kChannelClosedRow, FrameType::End), 1u);

  auto failed = events.find(
      "[CartridgeRuntime] writer thread: write_frame_sync failed — exiting writer loop. "
      "Cartridge → host frames after this point will be lost.");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->level, EventLevel::kError);
  // The system's own text for a broken pipe is used, so the check does not depend on the
  // platform's wording.
  EXPECT_EQ(failed->fields,
            (std::vector<std::pair<std::string, std::string>>{
                {"error", "I/O error: " + std::make_error_code(std::errc::broken_pipe).message()},
                {"ftype", "Chunk"}}));
  auto dropped = events.find("[CartridgeRuntime] frame dropped: output channel closed");
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->level, EventLevel::kWarn);
  EXPECT_EQ(dropped->fields[0], (std::pair<std::string, std::string>{"rid", "Uint(1)"}));
  EXPECT_EQ(dropped->fields[2].first, "channel_closed_total");

  // Shutdown comes before `events` leaves scope at the end of the test body, ahead of the
  // fixture's members.
  sender_.reset();
  writer_->close();  // the thread has ended already
}

TEST(ChannelFrameSenderTest, QueuesACopyUntilTheChannelClosesThenCountsTheDrop) {
  auto drops = std::make_shared<DropCounters>();
  auto [tx, rx] = common::make_channel<Frame>();
  ChannelFrameSender sender(std::move(tx), drops);
  const Frame f = routed(chunk(MessageId::uint(7)), MessageId::uint(8));

  ASSERT_TRUE(sender.send(f).ok());
  // No threads are involved: a frame accepted by send() can be received at once without waiting.
  common::RecvResult<Frame> got = rx.try_recv();
  ASSERT_EQ(got.status, common::RecvStatus::kItem);
  EXPECT_EQ(*got.item, f);

  // A frame handed over whole is queued as it is: its payload is not copied.
  Frame owned = f;
  // The address is taken before the move. Finding the same address at the receiver proves that the
  // buffer itself travelled, where equal content alone would also hold for a copy.
  const uint8_t* payload = owned.payload->data();
  ASSERT_TRUE(sender.send_owned(std::move(owned)).ok());
  got = rx.try_recv();
  ASSERT_EQ(got.status, common::RecvStatus::kItem);
  EXPECT_EQ(*got.item, f);
  EXPECT_EQ(got.item->payload->data(), payload);

  rx.close();
  for (uint64_t n = 1; n <= 4; ++n) {
    // Odd rounds use send() and even rounds send_owned(), so both are shown to fail alike and to
    // add to the same count.
    auto sent = n % 2 ? sender.send(f) : sender.send_owned(f);
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().to_string(), "Handler error: Output channel closed");
    EXPECT_EQ(drops->get(DropCounters::kChannelClosedRow, FrameType::Chunk), n);
  }
  EXPECT_EQ(drops->total(), 4u);
}

// One frame as large as the connection allows goes out whole in one call, over
// a blocking descriptor and over one left non-blocking.
TEST(WriteFramedBodyTest, ALargeFrameArrivesWholeOverAPipe) {
  for (bool nonblocking : {false, true}) {
    SCOPED_TRACE(nonblocking ? "non-blocking" : "blocking");
    HostEnd host;
    // The write below runs on this thread and the frame is larger than a default pipe, so
    // something must already be draining the other end.
    host.start_reading();
    int fd = host.take_write_fd();
    if (nonblocking) {
      // Adds the flag to those already set. A full pipe then gives EAGAIN instead of blocking, and
      // the call must still deliver the rest of the frame.
      ASSERT_EQ(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
    }

    Frame f = chunk(MessageId::uint(1), 0);
    // The size with an empty payload includes a one-byte CBOR length header. A payload of 65,536
    // bytes or more, below 4 GiB, needs five, hence the 4 subtracted below.
    size_t overhead = encode_frame(f)->size();
    // A payload that brings the body to exactly max_frame (its length header
    // grows by 4 bytes).
    f.payload = Bytes(kOwnLimits.max_frame - overhead - 4, 0xC3);
    auto body = encode_frame_within(f, kOwnLimits);
    ASSERT_TRUE(body.ok()) << body.error();
    ASSERT_EQ(body->size(), kOwnLimits.max_frame);
    EXPECT_TRUE(write_framed_body(fd, *body).ok());
    ::close(fd);

    std::vector<Frame> got = host.frames();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], f);
  }
}

// Whatever its payload, a body's parts join to the frame's encoding; a large
// payload is left in the frame rather than copied.
TEST(EncodeFrameWithinTest, PartsJoinToTheEncodedFrame) {
  // 4,095 and 4,096 lie on either side of the size from which the payload is no longer copied.
  for (size_t payload : {size_t{0}, size_t{100}, size_t{4'095}, size_t{4'096}, size_t{300'000}}) {
    SCOPED_TRACE(payload);
    const Frame f = chunk(MessageId::uint(1), payload);
    auto body = encode_frame_within(f, kOwnLimits);
    ASSERT_TRUE(body.ok()) << body.error();
    Bytes joined = body->head;
    joined.insert(joined.end(), body->payload.begin(), body->payload.end());
    joined.insert(joined.end(), body->tail.begin(), body->tail.end());
    EXPECT_EQ(joined, *encode_frame(f));
    if (payload >= 4'096) {
      // The same address means the part is a view into `f`, so the frame has to outlive the body.
      EXPECT_EQ(body->payload.data(), f.payload->data());
    }
  }
}

TEST(EncodeFrameWithinTest, RefusesABodyAboveEitherLimit) {
  Frame f = chunk(MessageId::uint(1), 100);
  const uint64_t size = encode_frame(f)->size();
  Limits limits = kOwnLimits;

  // The limit is inclusive: a body of exactly max_frame bytes passes, and one byte less of room
  // refuses it.
  limits.max_frame = size;
  EXPECT_TRUE(encode_frame_within(f, limits).ok());
  limits.max_frame = size - 1;
  auto refused = encode_frame_within(f, limits);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(), "Frame too large: " + std::to_string(size) +
                                             " bytes (max " + std::to_string(size - 1) + ")");

  // A negotiated limit never lets a body past 16 MiB.
  limits.max_frame = UINT64_MAX;
  // The payload alone is already 16 MiB, so any header at all takes the body over the absolute
  // limit.
  f.payload = Bytes(kAbsoluteMaxFrame, 0);
  refused = encode_frame_within(f, limits);
  ASSERT_FALSE(refused.ok());
  const CborError::FrameTooLarge* too_large = refused.error().get<CborError::FrameTooLarge>();
  ASSERT_NE(too_large, nullptr);
  // The error reports the limit that actually applied, which is the absolute one and not the
  // larger negotiated value.
  EXPECT_EQ(too_large->max, kAbsoluteMaxFrame);
}

}  // namespace
}  // namespace trevik::cartridge_runtime
