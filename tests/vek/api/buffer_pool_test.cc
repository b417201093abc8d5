#include "vek/api/buffer_pool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <numeric>
#include <vector>

namespace vek::api {
namespace {

std::vector<std::uint8_t> counting_bytes(std::size_t n, std::uint8_t from = 0) {
  std::vector<std::uint8_t> out(n);
  std::iota(out.begin(), out.end(), from);
  return out;
}

ByteBuffer filled(BufferPool& pool, const std::vector<std::uint8_t>& bytes) {
  ByteBuffer buffer = pool.take(bytes.size());
  EXPECT_GE(buffer.capacity(), bytes.size());
  EXPECT_TRUE(buffer.append(bytes));
  return buffer;
}

TEST(ByteBufferTest, AppendsKeepTheirBytesAcrossGrowthAndMoves) {
  ByteBuffer buffer;
  std::vector<std::uint8_t> expected;
  for (int i = 0; i < 40; ++i) {
    // Pieces of odd sizes, so that most appends cross a page and several grow the buffer.
    const auto piece = counting_bytes(5000 + 977 * i, static_cast<std::uint8_t>(i));
    ASSERT_TRUE(buffer.append(piece));
    expected.insert(expected.end(), piece.begin(), piece.end());
  }
  ByteBuffer moved = std::move(buffer);
  EXPECT_EQ(buffer.size(), 0u);
  EXPECT_EQ(buffer.data(), nullptr);
  ASSERT_EQ(moved.size(), expected.size());
  EXPECT_EQ(std::memcmp(moved.data(), expected.data(), expected.size()), 0);
  moved.clear();
  EXPECT_TRUE(moved.empty());
  EXPECT_GE(moved.capacity(), expected.size());
}

// Filling room made by reserve_more() in place grows the buffer step for step as appending the
// same pieces does (by half again, not piece by piece), and keeps the bytes; a request whose
// end would not fit in memory's addresses is refused and changes nothing.
TEST(ByteBufferTest, RoomMadeAheadGrowsAsAppendsDo) {
  ByteBuffer appended;
  ByteBuffer in_place;
  std::vector<std::uint8_t> expected;
  for (int i = 0; i < 40; ++i) {
    const auto piece = counting_bytes(5000 + 977 * i, static_cast<std::uint8_t>(i));
    ASSERT_TRUE(appended.append(piece));
    ASSERT_TRUE(in_place.reserve_more(piece.size()));
    ASSERT_GE(in_place.capacity() - in_place.size(), piece.size());
    std::memcpy(in_place.data() + in_place.size(), piece.data(), piece.size());
    in_place.set_size(in_place.size() + piece.size());
    EXPECT_EQ(in_place.capacity(), appended.capacity()) << i;
    expected.insert(expected.end(), piece.begin(), piece.end());
  }
  ASSERT_EQ(in_place.size(), expected.size());
  EXPECT_EQ(std::memcmp(in_place.data(), expected.data(), expected.size()), 0);

  const std::uint8_t* before = in_place.data();
  const std::size_t capacity = in_place.capacity();
  EXPECT_TRUE(in_place.reserve_more(capacity - in_place.size()));  // already there
  EXPECT_FALSE(in_place.reserve_more(SIZE_MAX - in_place.size() + 1));
  EXPECT_EQ(in_place.data(), before);
  EXPECT_EQ(in_place.capacity(), capacity);
  EXPECT_EQ(in_place.size(), expected.size());
}

TEST(BufferPoolTest, StorageComesBackWhenTheLastViewIsGoneAndServesTheNextFill) {
  BufferPool pool;
  const auto bytes = counting_bytes(1'000'000);
  SharedBytes shared = pool.share(filled(pool, bytes));
  const std::uint8_t* storage = shared.data();
  SharedBytes slice = shared.slice(100, 1000);
  shared = SharedBytes();
  // A slice still reads the buffer: it is not handed out again.
  EXPECT_EQ(pool.idle_count(), 0u);
  ByteBuffer other = pool.take(bytes.size());
  EXPECT_NE(other.data(), storage);
  EXPECT_EQ(std::memcmp(slice.data(), bytes.data() + 100, 1000), 0);

  slice = SharedBytes();
  EXPECT_EQ(pool.idle_count(), 1u);
  // A request of about the same size, a little larger, takes the recycled buffer, empty.
  ByteBuffer again = pool.take(1'040'000);
  EXPECT_EQ(again.data(), storage);
  EXPECT_EQ(again.size(), 0u);
  EXPECT_EQ(pool.idle_count(), 0u);
}

TEST(BufferPoolTest, KeepsTheLargestIdleBuffersUpToItsLimitAndNoSmallOnes) {
  const std::size_t min_pooled = 256 * 1024;
  BufferPool pool(2, min_pooled);
  std::vector<ByteBuffer> taken;
  for (std::size_t mib : {1, 3, 2}) taken.push_back(pool.take(mib << 20));
  const std::vector<const std::uint8_t*> kept = {taken[1].data(), taken[2].data()};
  for (ByteBuffer& buffer : taken) pool.give_back(std::move(buffer));
  EXPECT_EQ(pool.idle_count(), 2u);
  ByteBuffer small;
  ASSERT_TRUE(small.reserve(4096));
  pool.give_back(std::move(small));
  EXPECT_EQ(pool.idle_count(), 2u);
  // A small request leaves the idle buffers to requests of their size.
  EXPECT_EQ(pool.take(256 << 10).capacity(), std::size_t{256} << 10);
  EXPECT_EQ(pool.idle_count(), 2u);
  // Best fit: the 2 MiB buffer for a 2 MiB request, then the 3 MiB one.
  EXPECT_EQ(pool.take(2 << 20).data(), kept[1]);
  EXPECT_EQ(pool.take(1 << 20).data(), kept[0]);
}

TEST(BufferPoolTest, ViewsOutliveTheirPool) {
  const auto bytes = counting_bytes(512 * 1024);
  SharedBytes shared;
  {
    BufferPool pool;
    shared = pool.share(filled(pool, bytes));
  }
  ASSERT_EQ(shared.size(), bytes.size());
  EXPECT_EQ(std::memcmp(shared.data(), bytes.data(), bytes.size()), 0);
  shared = SharedBytes();  // freed, with no pool to go back to
}

}  // namespace
}  // namespace vek::api
