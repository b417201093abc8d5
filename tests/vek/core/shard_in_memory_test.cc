/*
 * Exercises the in-memory shard as a container: adding records, replacing them, looking them up
 * and writing them out. Files and vorbs are keyed by hash, so adding a known hash replaces the old
 * record, while a running size estimate keeps growing. A separate chunk index leads from a chunk
 * hash to its vorb and position, and has to follow such replacements. The expected sizes rest on
 * the 48-byte records and on lookup entries of 12 bytes for a file or vorb and 16 for a chunk.
 */
#include "vek/core/shard_in_memory.h"

#include <gtest/gtest.h>

#include "shard_test_util.h"
#include "vek/core/serialization_utils.h"
#include "vek/core/shard_format.h"

namespace vek::core {
namespace {

TEST(InMemoryShardTest, EmptyShard) {
  MDBInMemoryShard shard;
  EXPECT_EQ(shard.stored_bytes(), 0u);
  EXPECT_EQ(shard.stored_bytes_on_disk(), 0u);
  EXPECT_EQ(shard.materialized_bytes(), 0u);
  EXPECT_EQ(shard.shard_size_estimate(), 0u);
  EXPECT_EQ(shard.to_bytes()->size(), 344u);
}

TEST(InMemoryShardTest, SizeEstimateFollowsAdditions) {
  MDBInMemoryShard shard;
  shard.add_vorb_block(testing::make_vorb(1, 3));
  // Header and 3 chunks take 4 x 48 = 192, the vorb lookup entry 12 and the chunk entries 3 x 16 =
  // 48, which makes 252.
  EXPECT_EQ(shard.shard_size_estimate(), 252u);
  ASSERT_TRUE(shard
                  .add_file_reconstruction_info(testing::make_file(
                      1, {testing::hash_of(1), testing::hash_of(2)}, 0, false, true))
                  .ok());
  // The file adds 48 x (1 header + 2 segments + 1 extension) = 192, plus a 12-byte lookup entry.
  EXPECT_EQ(shard.shard_size_estimate(), 252u + 204);
  ASSERT_TRUE(shard
                  .add_file_reconstruction_info(
                      testing::make_file(2, {testing::hash_of(3)}, 0, true, false))
                  .ok());
  shard.add_vorb_block(testing::make_vorb(2, 5));
  // Without replacements the estimate is the serialized size less header, terminators, footer.
  EXPECT_EQ(shard.shard_size_estimate(), shard.to_bytes()->size() - 344);
}

TEST(InMemoryShardTest, ReplacedVorbKeepsTheLatestChunkMapping) {
  MDBInMemoryShard shard;
  auto v = testing::make_vorb(4, 2);
  shard.add_vorb_block(v);
  auto first = shard.chunk_location(v.chunks[0].chunk_hash)->first;
  shard.add_vorb_block(v);
  EXPECT_EQ(shard.vorb_content().size(), 1u);
  auto loc = shard.chunk_location(v.chunks[1].chunk_hash);
  ASSERT_TRUE(loc.has_value());
  // The index must point at the new object, although the content and the hash are the same as
  // before.
  EXPECT_NE(loc->first, first);
  EXPECT_EQ(loc->first, shard.vorb_content().begin()->second);
  EXPECT_EQ(loc->second, 1u);
  // One addition costs 3 x 48 + 12 + 2 x 16 = 188. The replaced record is not subtracted, so the
  // estimate is an upper bound once something has been replaced.
  EXPECT_EQ(shard.shard_size_estimate(), 2 * (2 * 64u + 60));

  // A chunk that occurs twice maps to its later position.
  auto twice = testing::make_vorb(5, 3);
  twice.chunks[2].chunk_hash = twice.chunks[0].chunk_hash;
  shard.add_vorb_block(twice);
  EXPECT_EQ(shard.chunk_location(twice.chunks[0].chunk_hash)->second, 2u);
}

TEST(InMemoryShardTest, OverflowingRecordIsRefused) {
  MDBInMemoryShard shard;
  auto f = testing::make_file(1, {});
  // With verification each segment counts twice, and 2 x 2^31 is one more than 32 bits can hold.
  // The record has no segments, so the refusal comes from the header alone and must leave the
  // shard untouched.
  f.header.num_entries = 1u << 31;
  f.header.file_flags = kFileFlagWithVerification;
  auto r = shard.add_file_reconstruction_info(f);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "Invalid shard: file info entry count overflow");
  EXPECT_TRUE(shard.empty());
  EXPECT_EQ(shard.shard_size_estimate(), 0u);
}

TEST(InMemoryShardTest, LookupsReturnIndependentCopies) {
  MDBInMemoryShard shard;
  auto f = testing::make_file(7, {testing::hash_of(1)});
  EXPECT_FALSE(shard.get_file_reconstruction_info(f.header.file_hash).has_value());
  ASSERT_TRUE(shard.add_file_reconstruction_info(f).ok());
  auto copy = shard.get_file_reconstruction_info(f.header.file_hash);
  ASSERT_TRUE(copy.has_value());
  auto replacement = testing::make_file(7, {testing::hash_of(2), testing::hash_of(3)});
  ASSERT_TRUE(shard.add_file_reconstruction_info(replacement).ok());
  EXPECT_EQ(*copy, f);
  EXPECT_EQ(*shard.get_file_reconstruction_info(f.header.file_hash), replacement);
  // Only the replacement's two segments of 1000 bytes count; unlike the size estimate, this total
  // drops the replaced record.
  EXPECT_EQ(shard.materialized_bytes(), 2000u);
}

TEST(InMemoryShardTest, RecordsAreWrittenInHashOrder) {
  MDBInMemoryShard shard;
  auto high = testing::make_file(9, {testing::hash_of(1)});
  auto low = testing::make_file(2, {testing::hash_of(1)});
  ASSERT_LT(low.header.file_hash, high.header.file_hash);
  ASSERT_TRUE(shard.add_file_reconstruction_info(high).ok());
  ASSERT_TRUE(shard.add_file_reconstruction_info(low).ok());
  auto bytes = *shard.to_bytes();
  auto first = FileDataSequenceHeader::decode(bytes.data() + 48);
  // The first record is a header and one segment, 96 bytes, so the second starts 96 bytes further
  // on.
  auto second = FileDataSequenceHeader::decode(bytes.data() + 48 + 96);
  EXPECT_EQ(first.file_hash, low.header.file_hash);
  EXPECT_EQ(second.file_hash, high.header.file_hash);
}

}  // namespace
}  // namespace vek::core
