/*
 * Exercises frame reading and writing over real pipes, where a frame travels as a four-byte
 * big-endian length followed by its encoded body. A test writes through FrameWriter or
 * write_frame_sync, or puts raw bytes into the pipe to form input that is cut short or oversized.
 * FrameReader then returns a frame, an empty optional at the end of input, or a CborError. A test
 * that runs in one thread must keep what it writes within the pipe's buffer, or the write would
 * block with nobody reading; larger amounts need a second thread.
 */
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "trevik/frame_codec.h"
#include "trevik/io/frame_format.h"
#include "trevik/io/frame_reader.h"
#include "trevik/io/frame_writer.h"
#include "trevik/io/pipe.h"

namespace trevik {
namespace {

using testing::be32;
using testing::Pipe;

const MessageId kIoFrameId = MessageId::uint(3);

Frame chunk_of(size_t payload_bytes) {
  return Frame::chunk(kIoFrameId, "s", 0, Bytes(payload_bytes, 0xab), 0, 0);
}

// A CHUNK whose encoded body is exactly `body_bytes` long (for bodies whose
// payload length needs the same width of CBOR header as a 64 KiB one).
Frame chunk_with_body(size_t body_bytes) {
  // A CBOR byte string of 65,536 to 4,294,967,295 bytes has a 5-byte header, so the overhead
  // measured at 65,536 also holds for the multi-megabyte bodies asked for here. A much smaller
  // body would have a shorter header, and the size check below would fail.
  size_t overhead = encode_frame(chunk_of(65536))->size() - 65536;
  Frame f = chunk_of(body_bytes - overhead);
  EXPECT_EQ(encode_frame(f)->size(), body_bytes);
  return f;
}

// Folds the three outcomes of a read into one string, so that a table can hold the expected result
// as plain text. An ok result with an empty optional means the input ended between frames.
std::string error_text(const common::Result<std::optional<Frame>, CborError>& r) {
  if (r.ok()) return r->has_value() ? "frame" : "end of input";
  return r.error().to_string();
}

TEST(FrameIoTest, FramesCrossAPipeInOrderAndTheEndOfInputIsClean) {
  Pipe pipe;
  FrameWriter writer(pipe.write_fd());
  std::vector<Frame> sent = {
      Frame::stream_start(kIoFrameId, "s", "media:", std::nullopt),
      chunk_of(20'000),  // larger than the I/O buffers
      Frame::credit_frame(kIoFrameId, "s", 16, true),
      Frame::end(kIoFrameId, std::nullopt),
  };
  for (const Frame& f : sent) ASSERT_TRUE(writer.write(f).ok());
  // The write end belongs to this same process, so the reads after the last frame would block
  // forever if it stayed open.
  pipe.close_write();

  FrameReader reader(pipe.read_fd());
  for (const Frame& want : sent) {
    auto got = reader.read();
    ASSERT_TRUE(got.ok()) << got.error();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(**got, want);
  }
  EXPECT_EQ(error_text(reader.read()), "end of input");
  // The end of input is a lasting state: a second read reports it again and does not turn it into
  // an error.
  EXPECT_EQ(error_text(reader.read()), "end of input");
}

TEST(FrameIoTest, EndOfInputIsCleanOnlyAtAFrameBoundary) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* want;
  };
  // The prefix announces 10 bytes and only 4 follow, so the input ends inside the body.
  std::vector<uint8_t> body_cut = be32(10);
  body_cut.insert(body_cut.end(), {1, 2, 3, 4});
  const std::vector<Case> cases = {
      {"nothing", {}, "end of input"},
      {"1 byte of a prefix", {0}, "Unexpected end of stream"},
      {"2 bytes of a prefix", {0, 0}, "Unexpected end of stream"},
      {"3 bytes of a prefix", {0, 0, 0}, "Unexpected end of stream"},
      {"inside a body", body_cut, "Unexpected end of stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe pipe;
    pipe.put(c.bytes);
    pipe.close_write();
    FrameReader reader(pipe.read_fd());
    EXPECT_EQ(error_text(reader.read()), c.want);
  }
}

TEST(FrameIoTest, AnEmptyBodyFailsInTheDecoder) {
  Pipe pipe;
  // A length of 0 passes the size check, and the empty body is then rejected as a Decode error.
  // The write end stays open, so the result cannot come from reaching the end of input.
  pipe.put(be32(0));
  FrameReader reader(pipe.read_fd());
  auto r = reader.read();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is<CborError::Decode>()) << r.error();
}

TEST(FrameIoTest, AnOversizedLengthIsRefusedBeforeItsBody) {
  struct Case {
    uint64_t reader_max_frame;
    uint32_t length;
    const char* want;
  };
  // The limit in force is the smaller of the reader's max_frame and the absolute cap of
  // 16,777,216: with max_frame at 20,000,000, a length of 16,777,217 is still refused. The last
  // row has the top bit set and must be reported as the unsigned 4294967295.
  const std::vector<Case> cases = {
      {kOwnLimits.max_frame, 3'670'017, "Frame too large: 3670017 bytes (max 3670016)"},
      {kOwnLimits.max_frame, 16'777'217, "Frame too large: 16777217 bytes (max 3670016)"},
      {20'000'000, 16'777'217, "Frame too large: 16777217 bytes (max 16777216)"},
      {20'000'000, 0xFFFF'FFFF, "Frame too large: 4294967295 bytes (max 16777216)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    Pipe pipe;
    pipe.put(be32(c.length));
    // A body that would be read if the length were taken.
    pipe.put(std::vector<uint8_t>(100, 0));
    Limits limits = kOwnLimits;
    limits.max_frame = c.reader_max_frame;
    FrameReader reader(pipe.read_fd(), limits);
    EXPECT_EQ(error_text(reader.read()), c.want);
  }
}

TEST(FrameIoTest, AFrameOfExactlyTheMaximumSizeGoesThroughAndOneByteMoreNever) {
  Frame largest = chunk_with_body(kOwnLimits.max_frame);
  {
    Pipe pipe;
    // The pipe holds far less than the frame: the reader drains it meanwhile.
    std::optional<common::Result<std::optional<Frame>, CborError>> got;
    // The thread fills `got` by reference, so the test may look at it only after the join.
    std::thread reader_thread([&] {
      FrameReader reader(pipe.read_fd());
      got = reader.read();
    });
    FrameWriter writer(pipe.write_fd());
    auto written = writer.write(largest);
    pipe.close_write();  // ends the reader's wait should the write fail
    reader_thread.join();
    // The assertions wait until after the join because a failing ASSERT returns from the test, and
    // destroying a std::thread that is still joinable terminates the process.
    ASSERT_TRUE(written.ok()) << written.error();
    ASSERT_TRUE(got->ok()) << got->error();
    ASSERT_TRUE(got->value().has_value());
    EXPECT_EQ(*got->value(), largest);
  }
  {
    Pipe pipe;
    FrameWriter writer(pipe.write_fd());
    auto refused = writer.write(chunk_with_body(kOwnLimits.max_frame + 1));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().to_string(), "Frame too large: 3670017 bytes (max 3670016)");
    // The size is checked before anything is sent, so not even the length prefix reaches the pipe
    // and the stream stays in step for the next frame.
    EXPECT_EQ(pipe.pending(), 0);
  }
}

TEST(FrameIoTest, NoNegotiatedLimitLetsAWriterPassTheAbsoluteCap) {
  Pipe pipe;
  Limits generous = kOwnLimits;
  // Set above the absolute cap on purpose, so that the cap is what refuses the frame.
  generous.max_frame = 20'000'000;
  FrameWriter writer(pipe.write_fd(), generous);
  auto refused = writer.write(chunk_with_body(kAbsoluteMaxFrame + 1));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(), "Frame too large: 16777217 bytes (max 16777216)");
  EXPECT_EQ(pipe.pending(), 0);
}

TEST(FrameIoTest, FailedReadsAndWritesAreIoErrors) {
  Pipe pipe;
  // Each end used the wrong way round.
  FrameReader reader(pipe.write_fd());
  // Reading from a pipe's write end fails in the system call itself, which must surface as Io and
  // not as an end of input.
  auto read = reader.read();
  ASSERT_FALSE(read.ok());
  EXPECT_TRUE(read.error().is<CborError::Io>()) << read.error();

  BufferedFdWriter out(pipe.read_fd());
  auto written = write_frame_sync(out, Frame::end(kIoFrameId, std::nullopt), kOwnLimits);
  ASSERT_FALSE(written.ok());
  EXPECT_TRUE(written.error().is<CborError::Io>()) << written.error();
}

TEST(FrameIoTest, TheBlockingWriterFlushesEachFrame) {
  Pipe pipe;
  BufferedFdWriter out(pipe.write_fd());
  Frame f = Frame::credit_frame(kIoFrameId, std::nullopt, 1, false);
  ASSERT_TRUE(write_frame_sync(out, f, kOwnLimits).ok());
  // `out` is still alive here, so the bytes in the pipe come from the flush inside
  // write_frame_sync and not from any cleanup when the writer goes away.
  EXPECT_EQ(pipe.pending(), static_cast<int>(kLengthPrefixBytes + encode_frame(f)->size()));
}

// The non-blocking mode belongs to the open file and may have been set by
// whoever shares it; frame I/O must then wait as if the descriptor blocked.
TEST(FrameIoTest, NonBlockingDescriptorsAreWaitedOnInsteadOfFailing) {
  Pipe pipe;
  // The two ends of a pipe have separate status flags, so both need the change. The current flags
  // are read first to keep the others as they are.
  for (int fd : {pipe.read_fd(), pipe.write_fd()}) {
    ASSERT_EQ(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
  }
  // Four times a pipe's usual capacity: the writer meets a full pipe.
  std::vector<Frame> sent = {chunk_of(100'000), chunk_of(100'000), chunk_of(10)};
  std::thread writer_thread([&] {
    FrameWriter writer(pipe.write_fd());
    for (const Frame& f : sent) EXPECT_TRUE(writer.write(f).ok());
  });
  FrameReader reader(pipe.read_fd());
  for (const Frame& want : sent) {
    // The reader also meets an empty pipe while the writer is still at work.
    auto got = reader.read();
    ASSERT_TRUE(got.ok()) << got.error();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(**got, want);
  }
  // The writer thread uses the write descriptor, so it must be finished before that end is closed.
  writer_thread.join();
  pipe.close_write();
  EXPECT_EQ(error_text(reader.read()), "end of input");
}

}  // namespace
}  // namespace trevik
