/*
 * Exercises the cartridge's side of the opening handshake. A host HELLO is put into one pipe;
 * handshake_accept reads it, takes the smaller value of each limit, answers with its own HELLO on
 * the other pipe and then applies the result to the reader and the writer. Everything runs in one
 * thread, so the host's frame must be in the pipe, or its write end closed, before the handshake
 * is called. HostHello builds a valid opening that tests alter, and the last tests call the limit
 * calculations directly.
 */
#include "trevik/io/handshake.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "trevik/cbor_writer.h"
#include "trevik/frame_codec.h"
#include "trevik/io/frame_format.h"
#include "trevik/io/pipe.h"

namespace trevik {
namespace {

using testing::Pipe;

// The values a host puts in its HELLO; absent ones are left out of the meta.
struct HostHello {
  // The fields are optional CBOR values and not plain numbers, so that a test can drop one or give
  // it the wrong type. The defaults form a HELLO that is accepted.
  std::optional<CborValue> version = CborValue::uint(6);
  std::optional<CborValue> max_frame = CborValue::uint(kOwnLimits.max_frame);
  std::optional<CborValue> max_chunk = CborValue::uint(kOwnLimits.max_chunk);
  std::optional<CborValue> max_reorder_buffer = CborValue::uint(kOwnLimits.max_reorder_buffer);
  std::optional<CborValue> initial_credit = CborValue::uint(kOwnLimits.initial_credit);

  Frame frame() const {
    Frame f(FrameType::Hello, MessageId::uint(0));
    Meta meta;
    // Skips an unset field entirely, so the receiver finds the key missing and not a null under
    // it.
    auto put = [&](const char* key, const std::optional<CborValue>& v) {
      if (v) meta.emplace(key, *v);
    };
    put("version", version);
    put("max_frame", max_frame);
    put("max_chunk", max_chunk);
    put("max_reorder_buffer", max_reorder_buffer);
    put("initial_credit", initial_credit);
    f.meta = std::move(meta);
    return f;
  }
};

// The version keeps its default of 6, so the handshake gets past the version check and on to the
// limits.
HostHello limits_hello(uint64_t max_frame, uint64_t max_chunk, uint64_t reorder, uint64_t credit) {
  HostHello h;
  h.max_frame = CborValue::uint(max_frame);
  h.max_chunk = CborValue::uint(max_chunk);
  h.max_reorder_buffer = CborValue::uint(reorder);
  h.initial_credit = CborValue::uint(credit);
  return h;
}

// The host's end of the two pipes and the cartridge's reader and writer on the
// other end.
class HandshakeTest : public ::testing::Test {
 protected:
  // Leaves the frame in the pipe for a later accept(). The size limit is raised to the absolute
  // cap so that this side is not held to the cartridge's own max_frame.
  void host_sends(const Frame& f) {
    BufferedFdWriter out(to_cartridge_.write_fd());
    Limits any = kOwnLimits;
    any.max_frame = kAbsoluteMaxFrame;
    ASSERT_TRUE(write_frame_sync(out, f, any).ok());
  }

  common::Result<Limits, CborError> accept() {
    return handshake_accept(reader_, writer_, Bytes{'{', '}'}, pools_);
  }

  std::string failure() {
    auto r = accept();
    return r.ok() ? "accepted" : r.error().to_string();
  }

  // Reads the cartridge's reply. When there is none, it records a failure and returns an Err
  // frame, so the caller can go on without dereferencing an empty optional.
  Frame host_receives() {
    FrameReader host_reader(to_host_.read_fd());
    auto r = host_reader.read();
    EXPECT_TRUE(r.ok() && r->has_value());
    return r.ok() && r->has_value() ? **r : Frame(FrameType::Err, MessageId::uint(0));
  }

  // The pipes must be declared before reader_ and writer_, whose initializers take descriptors
  // from them; members are initialized in declaration order.
  Pipe to_cartridge_;
  Pipe to_host_;
  FrameReader reader_{to_cartridge_.read_fd()};
  FrameWriter writer_{to_host_.write_fd()};
  PoolStates pools_{{"downloads", PoolState{.declared = 2,
                                            .configured = 2,
                                            .available = std::nullopt,
                                            .active = 0,
                                            .queued = 0,
                                            .caps = {}}}};
};

TEST_F(HandshakeTest, NegotiatesEachLimitDownToTheSmallerSide) {
  struct Case {
    HostHello host;
    Limits want;
  };
  // Limits are listed as max_frame, max_chunk, max_reorder_buffer, initial_credit. In the first
  // row our 3,670,016 beats the host's 10,000,000, the host's 100 and 8 win, and our credit of 32
  // beats 100. In the third, the smaller max_chunk would be 100,000, but a chunk that size plus
  // its overhead would not fit a 100,000-byte frame.
  const std::vector<Case> cases = {
      {limits_hello(10'000'000, 100, 8, 100), {3'670'016, 100, 8, 32}},
      // A full chunk must fit a frame: max_chunk comes down to what 1,000 bytes hold.
      {limits_hello(1'000, 1'000'000, 1'000, 8), {1'000, 1'000 - kChunkFrameOverhead, 64, 8}},
      {limits_hello(100'000, 100'000, 64, 32), {100'000, 100'000 - kChunkFrameOverhead, 64, 32}},
      {limits_hello(3'670'016, 262'144, 64, 32), kOwnLimits},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want.max_frame);
    // A successful handshake changes the limits of the reader and writer it is given, so each case
    // needs fresh ones in place of the fixture's.
    Pipe in, out;
    FrameReader reader(in.read_fd());
    FrameWriter writer(out.write_fd());
    {
      BufferedFdWriter host(in.write_fd());
      ASSERT_TRUE(write_frame_sync(host, c.host.frame(), kOwnLimits).ok());
    }
    auto got = handshake_accept(reader, writer, Bytes{'m'}, pools_);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(reader.limits(), c.want);
    EXPECT_EQ(writer.limits(), c.want);

    auto reply = FrameReader(out.read_fd()).read();
    ASSERT_TRUE(reply.ok() && reply->has_value());
    const Frame& hello = **reply;
    // The reply states the negotiated values, not the cartridge's own maximums, so both sides end
    // up with the same numbers.
    EXPECT_EQ(hello.hello_max_frame(), c.want.max_frame);
    EXPECT_EQ(hello.hello_max_chunk(), c.want.max_chunk);
    EXPECT_EQ(hello.hello_max_reorder_buffer(), c.want.max_reorder_buffer);
    EXPECT_EQ(hello.hello_initial_credit(), c.want.initial_credit);
  }
}

TEST_F(HandshakeTest, TheReplyCarriesTheVersionManifestAndPoolStates) {
  host_sends(HostHello{}.frame());
  ASSERT_TRUE(accept().ok());
  Frame hello = host_receives();
  EXPECT_EQ(hello.frame_type, FrameType::Hello);
  EXPECT_EQ(hello.hello_version(), CborInt::from_u64(6));
  EXPECT_EQ(*hello.meta_value("manifest"), CborValue::bytes(Bytes{'{', '}'}));
  // The expected bytes come from the same encoder and the same pool states that were passed to the
  // handshake, so this checks that they are carried over unchanged, not how they are encoded.
  std::string pools = encode_pool_states(pools_);
  EXPECT_EQ(*hello.meta_value("pools"), CborValue::bytes(Bytes(pools.begin(), pools.end())));
}

TEST_F(HandshakeTest, RefusesABadOpeningWithItsText) {
  struct Case {
    const char* name;
    std::optional<Frame> host;  // absent: the host closes without a frame
    const char* want;
  };
  // Applies one edit to an otherwise valid HELLO, so the refusal can be traced to that edit.
  auto hello_with = [](auto edit) {
    HostHello h;
    edit(h);
    return h.frame();
  };
  // A version of the wrong type counts as missing, while an integer other than 6 is a mismatch,
  // even when negative or as large as UINT64_MAX. A limit of 0 is reported as missing too.
  const std::vector<Case> cases = {
      {"closed", std::nullopt, "connection closed before receiving HELLO"},
      {"not HELLO", Frame(FrameType::Req, MessageId::uint(1)), "expected HELLO, got Req"},
      {"no version", hello_with([](HostHello& h) { h.version.reset(); }),
       "HELLO missing required version"},
      {"text version", hello_with([](HostHello& h) { h.version = CborValue::text("6"); }),
       "HELLO missing required version"},
      {"older version", hello_with([](HostHello& h) { h.version = CborValue::uint(5); }),
       "protocol version mismatch: ours 6, theirs 5"},
      // 262 is 6 in its lowest byte: the number must be compared and shown whole.
      {"version 262", hello_with([](HostHello& h) { h.version = CborValue::uint(262); }),
       "protocol version mismatch: ours 6, theirs 262"},
      {"negative version", hello_with([](HostHello& h) { h.version = CborValue::sint(-1); }),
       "protocol version mismatch: ours 6, theirs -1"},
      {"huge version", hello_with([](HostHello& h) { h.version = CborValue::uint(UINT64_MAX); }),
       "protocol version mismatch: ours 6, theirs 18446744073709551615"},
      {"every limit missing", hello_with([](HostHello& h) {
         // With all four limits gone, the error names max_frame, which fixes which one is reported
         // first.
         h.max_frame.reset();
         h.max_chunk.reset();
         h.max_reorder_buffer.reset();
         h.initial_credit.reset();
       }),
       "HELLO missing required max_frame"},
      {"max_chunk 0", hello_with([](HostHello& h) { h.max_chunk = CborValue::uint(0); }),
       "HELLO missing required max_chunk"},
      {"no reorder buffer", hello_with([](HostHello& h) { h.max_reorder_buffer.reset(); }),
       "HELLO missing required max_reorder_buffer"},
      {"initial_credit 0", hello_with([](HostHello& h) { h.initial_credit = CborValue::uint(0); }),
       "HELLO missing required initial_credit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe in, out;
    if (c.host) {
      BufferedFdWriter host(in.write_fd());
      ASSERT_TRUE(write_frame_sync(host, *c.host, kOwnLimits).ok());
    }
    // Without this the "closed" case would wait forever for a HELLO, since the test itself holds
    // the write end.
    in.close_write();
    FrameReader reader(in.read_fd());
    FrameWriter writer(out.write_fd());
    auto r = handshake_accept(reader, writer, Bytes{}, pools_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), std::string("Handshake failed: ") + c.want);
    // Nothing answered, nothing negotiated.
    EXPECT_EQ(out.pending(), 0);
    EXPECT_EQ(reader.limits(), kOwnLimits);
    EXPECT_EQ(writer.limits(), kOwnLimits);
  }
}

TEST_F(HandshakeTest, AReadFailureIsReturnedAsItIs) {
  // Only a length prefix is sent, and 4,000,000 is above the 3,670,016 limit. The reader's error
  // comes back without the "Handshake failed: " prefix that refused openings carry.
  to_cartridge_.put(testing::be32(4'000'000));
  EXPECT_EQ(failure(), "Frame too large: 4000000 bytes (max 3670016)");
}

TEST_F(HandshakeTest, AFailedReplyLeavesTheLimitsAsTheyWere) {
  // The host's limits are all below ours, so applying them too early would show up in the checks
  // at the end. They may take effect only once the reply has been written, since the host has not
  // learned of them before that.
  host_sends(limits_hello(1'000, 100, 8, 4).frame());
  FrameWriter broken(to_cartridge_.read_fd());  // not writable
  auto r = handshake_accept(reader_, broken, Bytes{}, pools_);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is<CborError::Io>()) << r.error();
  EXPECT_EQ(reader_.limits(), kOwnLimits);
  EXPECT_EQ(broken.limits(), kOwnLimits);
}

TEST(NegotiatedInitialCreditTest, ZeroIsAHandshakeFailure) {
  EXPECT_EQ(*negotiated_initial_credit(32, 100), 32u);
  EXPECT_EQ(*negotiated_initial_credit(32, 8), 8u);
  // Called directly because handshake_accept reports a host credit of 0 as a missing field, so
  // this message does not appear by that route.
  auto zero = negotiated_initial_credit(32, 0);
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().to_string(),
            "Handshake failed: initial_credit negotiates to zero (ours 32, theirs 0) — a stream "
            "needs a window of at least one chunk");
}

TEST(ChunkLimitForFrameTest, AFullChunkFrameFitsTheFrameLimit) {
  EXPECT_EQ(chunk_limit_for_frame(262'144, kOwnLimits.max_frame), 262'144u);
  EXPECT_EQ(chunk_limit_for_frame(4'096, 5'000), 4'096u);
  // When the frame is too small for the wanted chunk, the overhead is subtracted from the frame
  // limit. In the next two lines that would give 0 or wrap below zero, so the result is held at 1.
  EXPECT_EQ(chunk_limit_for_frame(4'096, 4'096), 4'096 - kChunkFrameOverhead);
  EXPECT_EQ(chunk_limit_for_frame(4'096, kChunkFrameOverhead), 1u);  // never 0
  EXPECT_EQ(chunk_limit_for_frame(4'096, 1), 1u);

  // The largest CHUNK frame an output stream makes with the clamped limit, around
  // every width step of the CBOR length headers.
  for (uint64_t max_frame :
       {kChunkFrameOverhead + 23, kChunkFrameOverhead + 24, kChunkFrameOverhead + 255,
        kChunkFrameOverhead + 256, kChunkFrameOverhead + 65'535, kChunkFrameOverhead + 65'536,
        kChunkFrameOverhead + 65'545, kOwnLimits.max_frame}) {
    SCOPED_TRACE(max_frame);
    // The wanted chunk is as large as our biggest frame, so max_frame decides the result: overhead
    // + 23 gives a chunk of 23, overhead + 24 gives 24. CBOR length headers grow at 24, 256 and
    // 65,536 bytes.
    uint64_t chunk = chunk_limit_for_frame(kOwnLimits.max_frame, max_frame);
    CborWriter w;
    // The chunk is wrapped as a CBOR byte string before it becomes the frame's payload, so two
    // length headers count towards the overhead.
    w.bytes(Bytes(chunk, 0xAB));
    MessageId::UuidBytes uuid;
    uuid.fill(0xFF);
    Frame f = Frame::chunk(MessageId::uuid(uuid), std::string(128, 's'), UINT64_MAX,
                           std::move(w).finish().value(), UINT64_MAX, UINT64_MAX);
    // A second UUID on top of the UUID id, the 128-character stream id and integers of UINT64_MAX,
    // which take CBOR's longest form of 9 bytes each, pushes the frame's overhead up.
    f.routing_id = MessageId::uuid(uuid);
    auto body = encode_frame(f);
    ASSERT_TRUE(body.ok());
    EXPECT_LE(body->size(), max_frame);
  }
}

}  // namespace
}  // namespace trevik
