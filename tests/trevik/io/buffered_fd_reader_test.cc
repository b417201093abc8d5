#include "trevik/io/buffered_fd_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "trevik/io/pipe.h"

namespace trevik {
namespace {

using testing::Pipe;

std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
  return b;
}

// Writes `bytes` in pieces of `piece` bytes, pausing between them, then closes.
std::thread feed(Pipe& pipe, std::vector<uint8_t> bytes, size_t piece,
                 std::chrono::milliseconds pause) {
  return std::thread([&pipe, bytes = std::move(bytes), piece, pause] {
    for (size_t at = 0; at < bytes.size(); at += piece) {
      size_t n = std::min(piece, bytes.size() - at);
      size_t done = 0;
      while (done < n) {
        ssize_t w = ::write(pipe.write_fd(), bytes.data() + at + done, n - done);
        ASSERT_GT(w, 0);
        done += static_cast<size_t>(w);
      }
      std::this_thread::sleep_for(pause);
    }
    pipe.close_write();
  });
}

// Reads of every size against the buffer (smaller, equal, larger), in the
// order frames ask for them (prefix, body, prefix, ...): a large read also
// fills the buffer with what follows it, and every byte still lands in order.
TEST(BufferedFdReaderTest, ReadsOfEverySizeGetTheStreamInOrder) {
  struct Case {
    const char* name;
    size_t capacity;
    std::vector<size_t> reads;
    size_t piece;  // bytes per write of the feeding thread
    std::chrono::milliseconds pause;
  };
  const Case cases[] = {
      {"prefix and body, all written at once", 8192, {4, 20'000, 4, 20'000, 3, 50'000, 1}, 1 << 20,
       std::chrono::milliseconds(0)},
      {"reads the size of the buffer", 64, {64, 64, 1, 64, 63, 200, 65}, 1 << 20,
       std::chrono::milliseconds(0)},
      {"data arriving in small pieces", 8192, {4, 30'000, 4, 9'000, 4}, 997,
       std::chrono::milliseconds(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t total = 0;
    for (size_t r : c.reads) total += r;
    const std::vector<uint8_t> stream = pattern(total);
    Pipe pipe;
    std::thread writer = feed(pipe, stream, c.piece, c.pause);
    BufferedFdReader reader(pipe.read_fd(), c.capacity);
    size_t at = 0;
    for (size_t r : c.reads) {
      std::vector<uint8_t> got(r);
      auto n = reader.read_full(got);
      ASSERT_TRUE(n.ok());
      ASSERT_EQ(*n, r) << "read at " << at;
      ASSERT_TRUE(std::equal(got.begin(), got.end(), stream.begin() + at)) << "read at " << at;
      at += r;
    }
    std::vector<uint8_t> more(10);
    auto end = reader.read_full(more);
    ASSERT_TRUE(end.ok());
    EXPECT_EQ(*end, 0u);
    writer.join();
  }
}

TEST(BufferedFdReaderTest, AnInputEndingInsideAReadGivesWhatCame) {
  Pipe pipe;
  std::thread writer = feed(pipe, pattern(30'000), 30'000, std::chrono::milliseconds(0));
  BufferedFdReader reader(pipe.read_fd(), 8192);
  std::vector<uint8_t> got(50'000);
  auto n = reader.read_full(got);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 30'000u);
  EXPECT_TRUE(std::equal(got.begin(), got.begin() + 30'000, pattern(30'000).begin()));
  writer.join();
}

}  // namespace
}  // namespace trevik
