// Host frame mode start-up: taking over standard output, the handshake as the
// host sees it, and the reader thread's own heartbeat answers.
#include "trevik/cartridge_runtime/host_mode.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cap/standard/caps.h"
#include "host_mode_harness.h"
#include "trevik/cartridge_runtime/frame_stdout.h"

namespace trevik::cartridge_runtime {
namespace {

using testing::drain_then_end;
using testing::fake_launcher;
using testing::FakeRequest;
using testing::HostHello;
using testing::InProcessHost;
using testing::kWorkCap;
using testing::Latch;
using testing::PipeFds;
using testing::work_runtime;

class HostModeTest : public ::testing::Test {
 protected:
  // A write to a pipe whose reading end is closed raises SIGPIPE, and its default action would
  // kill the whole test program. With the signal ignored the write fails with an error instead,
  // which the test that closes the host's output depends on.
  void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }
  CartridgeRuntime runtime_ = work_runtime();
};

TEST_F(HostModeTest, HandshakeAnswersWithTheSmallerOfEachLimit) {
  struct Case {
    const char* name;
    uint64_t max_frame, max_chunk, reorder, credit;
    Limits want;
  };
  // Each wanted value is the minimum of the host's offer and the cartridge's own limit, taken
  // field by field. In the second case the chunk becomes min(4,096, 262,144) = 4,096 while the
  // frame stays at 3,670,016, so one small offer does not pull down the others.
  const Case cases[] = {
      {"host offers more", 16'777'216, 1'048'576, 1'000, 100, {3'670'016, 262'144, 64, 32}},
      {"smaller chunk", 16'777'216, 4'096, 1'000, 100, {3'670'016, 4'096, 64, 32}},
      {"smaller reorder buffer and credit", 3'670'016, 262'144, 8, 4, {3'670'016, 262'144, 8, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InProcessHost host(runtime_, fake_launcher(drain_then_end));
    HostHello hello;
    hello.max_frame = CborValue::uint(c.max_frame);
    hello.max_chunk = CborValue::uint(c.max_chunk);
    hello.max_reorder_buffer = CborValue::uint(c.reorder);
    hello.initial_credit = CborValue::uint(c.credit);
    Frame reply = host.hello(hello);
    ASSERT_EQ(reply.frame_type, FrameType::Hello);
    EXPECT_EQ(reply.hello_version(), CborInt::from_u64(6));
    EXPECT_EQ(reply.hello_max_frame(), c.want.max_frame);
    EXPECT_EQ(reply.hello_max_chunk(), c.want.max_chunk);
    EXPECT_EQ(reply.hello_max_reorder_buffer(), c.want.max_reorder_buffer);
    EXPECT_EQ(reply.hello_initial_credit(), c.want.initial_credit);
    const CborValue* manifest = reply.meta_value("manifest");
    ASSERT_NE(manifest, nullptr);
    EXPECT_EQ(*manifest, CborValue::bytes(runtime_.manifest_data()));
    ASSERT_NE(reply.meta_value("pools"), nullptr);
    host.close_input();
    EXPECT_TRUE(host.result().ok()) << host.result().error();
    // The run has ended by now, so an empty remainder shows that the HELLO reply was the only
    // frame sent.
    EXPECT_TRUE(host.frames().until_end().empty());
  }
}

TEST_F(HostModeTest, ABadOpeningEndsTheRunBeforeAnyFrameIsSent) {
  // Starts from the default HostHello and applies one edit, so each case differs from the default
  // opening only in the fields it names.
  auto hello_with = [](auto edit) {
    HostHello h;
    edit(h);
    return h.frame();
  };
  struct Case {
    const char* name;
    std::optional<Frame> first;  // none: the input ends at once
    std::string want;
  };
  const Case cases[] = {
      {"input ends before HELLO", std::nullopt,
       "CBOR error: Handshake failed: connection closed before receiving HELLO"},
      {"a REQ first", testing::req(MessageId::uint(1), kWorkCap),
       "CBOR error: Handshake failed: expected HELLO, got Req"},
      {"version 5", hello_with([](HostHello& h) { h.version = CborValue::uint(5); }),
       "CBOR error: Handshake failed: protocol version mismatch: ours 6, theirs 5"},
      {"max_chunk and initial_credit missing", hello_with([](HostHello& h) {
         // Two fields are removed but the expected message names only max_chunk, which fixes the
         // one that is reported when both are missing.
         h.max_chunk.reset();
         h.initial_credit.reset();
       }),
       "CBOR error: Handshake failed: HELLO missing required max_chunk"},
      // A maximum chunk of 0 would leave every output stream unable to move.
      {"max_chunk 0", hello_with([](HostHello& h) { h.max_chunk = CborValue::uint(0); }),
       "CBOR error: Handshake failed: HELLO missing required max_chunk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InProcessHost host(runtime_, fake_launcher(drain_then_end));
    if (c.first) host.send(*c.first);
    // With no first frame, this close alone is what the cartridge sees, which gives the case of a
    // connection that ends before HELLO.
    host.close_input();
    ASSERT_FALSE(host.result().ok());
    EXPECT_TRUE(host.result().error().is<RuntimeError::Cbor>());
    EXPECT_EQ(host.result().error().to_string(), c.want);
    // A refused opening gets no reply frame at all; the output just ends.
    EXPECT_TRUE(host.frames().until_end().empty());
  }
}

TEST_F(HostModeTest, StandardOutputMustBeAPipeOrFifoOpenForWriting) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  int sockets[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
  PipeFds read_only;
  struct Case {
    const char* name;
    int fd;
  };
  // The first two are the wrong kind of descriptor. The third is a pipe but cannot be written to,
  // so checking the kind alone would let it through.
  const Case cases[] = {
      {"regular file", ::fileno(file)},
      {"socket", sockets[0]},
      {"read end of a pipe", read_only.read},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PipeFds in, err;
    int out = ::dup(c.fd);
    ASSERT_GE(out, 0);
    auto result = run_cbor_mode(runtime_, fake_launcher(drain_then_end), {in.read, out, err.write});
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(result.error().is<RuntimeError::Io>()) << result.error();
    // Nothing was read: the host's HELLO would still be waiting.
    ::close(out);
  }
  ::close(sockets[0]);
  ::close(sockets[1]);
  std::fclose(file);
}

TEST_F(HostModeTest, TakingOverLeavesNoDuplicateOpenOnFailure) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  PipeFds err;
  int out = ::dup(::fileno(file));
  // dup returns the lowest free number, so getting the same number before and after the call shows
  // that no descriptor was left behind. If it were 9 here and a duplicate stayed open as 9, the
  // later dup would give 10 or higher. out is made first so that it does not shift the result.
  int before = ::dup(0);  // the lowest free descriptor number now
  ::close(before);
  auto taken = prepare_cbor_stdout(out, err.write);
  ASSERT_FALSE(taken.ok());
  int after = ::dup(0);
  ::close(after);
  EXPECT_EQ(after, before) << "a duplicate was left open";
  ::close(out);
  std::fclose(file);
}

TEST_F(HostModeTest, StrayStandardOutputLandsOnStandardErrorAndFramesStayIntact) {
  InProcessHost host(runtime_, fake_launcher(drain_then_end));
  host.open();
  const std::string stray = "a library printing to stdout\n";
  // Written after the handshake and before the request, so if these bytes still went to the frame
  // pipe they would sit in front of the END frame and spoil its decoding.
  ASSERT_EQ(::write(host.cartridge_stdout(), stray.data(), stray.size()),
            static_cast<ssize_t>(stray.size()));
  host.send(testing::req(MessageId::uint(1), kWorkCap));
  host.send(Frame::end(MessageId::uint(1), std::nullopt));
  std::optional<Frame> end = host.next();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->frame_type, FrameType::End);
  EXPECT_EQ(end->id, MessageId::uint(1));
  EXPECT_EQ(host.error_output(), stray);
  host.close_input();
  EXPECT_TRUE(host.result().ok());
}

TEST_F(HostModeTest, HeartbeatIsAnsweredWhileTheRoutingLoopIsBusy) {
  // Declared before the host so that it is destroyed after it; the launcher holds this latch by
  // reference and may use it as long as the run lasts.
  Latch release;
  LauncherFactory blocking = [&release](HandlerContext context) -> HandlerLauncher {
    HandlerLauncher inner = fake_launcher(drain_then_end)(std::move(context));
    return [&release, inner](HandlerStart start) {
      // The routing loop itself waits here, as if a long burst kept it busy.
      release.wait();
      return inner(std::move(start));
    };
  };
  InProcessHost host(runtime_, blocking);
  host.open();
  host.send(testing::req(MessageId::uint(1), kWorkCap));
  // Sent behind the REQ whose launch is blocked, so the routing loop cannot be what answers it.
  host.send(testing::heartbeat(MessageId::uint(99)));
  std::optional<Frame> reply = host.next();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->frame_type, FrameType::Heartbeat);
  EXPECT_EQ(reply->id, MessageId::uint(99));
  EXPECT_NE(reply->meta_value("pools"), nullptr);
  // The latch is still closed, so the reply came while the launch was waiting and not after it.
  EXPECT_FALSE(release.is_open());
  release.open();
  host.send(Frame::end(MessageId::uint(1), std::nullopt));
  std::optional<Frame> end = host.next();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->frame_type, FrameType::End);
  host.close_input();
  EXPECT_TRUE(host.result().ok());
}

TEST_F(HostModeTest, AfterTheWriterHasEndedTheNextHeartbeatEndsTheRunNormally) {
  InProcessHost host(runtime_, fake_launcher(drain_then_end));
  host.open();
  host.close_output();  // the host stops reading: the next write fails
  host.send(testing::req(MessageId::uint(1), kWorkCap));
  host.send(Frame::end(MessageId::uint(1), std::nullopt));
  // The first heartbeat may still reach the queue before the writer has
  // failed; one of the next few finds it closed. The input stays open.
  for (uint64_t id = 100; id < 200 && !host.finished(); ++id) {
    // Each round waits up to 50 ms for the run to end, so 100 heartbeats give it about five
    // seconds before the check below fails.
    host.send(testing::heartbeat(MessageId::uint(id)));
    host.wait_finished(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(host.finished());
  EXPECT_TRUE(host.result().ok()) << host.result().error();
}

}  // namespace
}  // namespace trevik::cartridge_runtime
