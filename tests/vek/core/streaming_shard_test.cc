/*
 * Tests the minimal shard, which is read front to back from a stream and written again without
 * lookup tables. Input is mostly assembled by RawShard, so that sections can be left unfinished or
 * hold broken records. It is then parsed into file and vorb views and serialized through a hashing
 * writer, and the output is loaded again to check its footer. Further cases cover size limits on
 * untrusted counts, the optional verification entries, and the flags that mark chunks for global
 * deduplication.
 */
#include "vek/core/streaming_shard.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "shard_test_util.h"
#include "support/allocation_probe.h"
#include "vek/core/hashed_write.h"
#include "vek/core/serialization_utils.h"
#include "vek/core/shard_format.h"
#include "vek/core/shard_in_memory.h"
#include "vek/core/shard_names.h"

namespace vek::core {
namespace {

// Header, file records, terminator, vorb records, terminator (no tables, no footer).
class RawShard {
 public:
  // Every raw shard starts with a valid 48-byte header; the other methods append to the same
  // buffer, so the order of the calls is the order of the bytes.
  RawShard() {
    VecWriter w(bytes_);
    EXPECT_TRUE(MDBShardFileHeader().serialize(w).ok());
  }
  RawShard& file(const MDBFileInfo& f) {
    VecWriter w(bytes_);
    EXPECT_TRUE(f.serialize(w).ok());
    return *this;
  }
  RawShard& vorb(const MDBVorbInfo& v) {
    VecWriter w(bytes_);
    EXPECT_TRUE(v.serialize(w).ok());
    return *this;
  }
  // Appends bytes unchecked, for truncated records or headers whose counts promise more than
  // follows.
  RawShard& raw(std::span<const std::uint8_t> b) {
    bytes_.insert(bytes_.end(), b.begin(), b.end());
    return *this;
  }
  // Needed once after the files and once after the vorbs, even when a section is empty, because
  // the reader finds the end of a section by its terminator.
  RawShard& end_section() {
    std::uint8_t t[48];
    write_section_terminator(t);
    bytes_.insert(bytes_.end(), t, t + 48);
    return *this;
  }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

CoreResult<MDBMinimalShard> parse(std::span<const std::uint8_t> bytes) {
  SliceReader r(bytes);
  return MDBMinimalShard::from_reader(r, true, true);
}

// The returned count must equal the bytes produced. The hash is taken while writing, so it covers
// exactly what went through the writer.
std::vector<std::uint8_t> write(const MDBMinimalShard& s, bool verification,
                                DataHash* hash = nullptr) {
  std::vector<std::uint8_t> out;
  VecWriter vw(out);
  HashedWrite hw(vw);
  auto n = s.serialize(hw, verification, std::nullopt);
  EXPECT_TRUE(n.ok()) << n.error().to_string();
  EXPECT_EQ(*n, out.size());
  if (hash) *hash = hw.finalize();
  return out;
}

TEST(StreamingShardTest, EmptyShard) {
  auto raw = RawShard().end_section().end_section();
  auto s = parse(raw.bytes());
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(s->files().empty());
  EXPECT_TRUE(s->vorbs().empty());
  auto out = write(*s, false);
  // This has the same 344 bytes as an empty in-memory shard: header, two terminators and footer.
  ASSERT_EQ(out.size(), 344u);
  SliceReader r(out);
  auto info = MDBShardInfo::load_from_reader(r);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->metadata.vorb_info_offset, 96u);
  EXPECT_EQ(info->metadata.footer_offset, 144u);
  EXPECT_EQ(info->metadata.chunk_lookup_offset, 144u);
  // Without an expiry the streaming writer stores 0, not the maximum that the in-memory writer
  // uses.
  EXPECT_EQ(info->metadata.expiry_timestamp, 0u);

  // After the file terminator the reader expects a vorb header or another terminator, so running
  // out of data there is an error, not an empty section.
  auto missing_end = RawShard().end_section();
  auto bad = parse(missing_end.bytes());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().to_string(), "I/O error: failed to fill whole buffer");
}

TEST(StreamingShardTest, RoundTripThroughTheInMemoryShard) {
  MDBInMemoryShard mem;
  for (std::uint64_t s = 1; s <= 4; ++s) mem.add_vorb_block(testing::make_vorb(s, 2 + s));
  ASSERT_TRUE(
      mem.add_file_reconstruction_info(testing::make_file(1, {testing::hash_of(1)}, 0, true, true))
          .ok());
  ASSERT_TRUE(mem.add_file_reconstruction_info(testing::make_file(2, {testing::hash_of(2)})).ok());
  auto full = *mem.to_bytes();
  // The input also holds lookup tables and a footer; parsing needs nothing beyond the second
  // terminator.
  auto s = parse(full);
  ASSERT_TRUE(s.ok()) << s.error().to_string();
  ASSERT_EQ(s->files().size(), 2u);
  ASSERT_EQ(s->vorbs().size(), 4u);
  for (const auto& f : s->files()) {
    EXPECT_EQ(MDBFileInfo::from_view(f), *mem.get_file_reconstruction_info(f.file_hash()));
  }
  DataHash hash;
  auto out = write(*s, false, &hash);
  // Hashing during the write must agree with hashing the finished bytes in one go.
  EXPECT_EQ(hash, compute_data_hash(out));
  EXPECT_EQ(s->serialized_size(false), out.size());
  // Re-reading the written shard gives the same records.
  auto again = parse(out);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->vorbs().size(), 4u);
  // Writing the re-read shard must reproduce the bytes exactly, which also fixes the order of the
  // records.
  EXPECT_EQ(write(*again, false), out);
}

TEST(StreamingShardTest, DuplicateFilesKeepTheFirst) {
  auto a = testing::make_file(3, {testing::hash_of(1)});
  auto b = testing::make_file(3, {testing::hash_of(2), testing::hash_of(3)});
  auto raw = RawShard().file(a).file(b).end_section().end_section();
  auto s = parse(raw.bytes());
  ASSERT_TRUE(s.ok());
  ASSERT_EQ(s->files().size(), 1u);
  // Both records share a hash but have 1 and 2 segments, so the count tells which one was kept.
  // The in-memory shard does the opposite and keeps the later one.
  EXPECT_EQ(s->files()[0].num_entries(), 1u);
}

TEST(StreamingShardTest, SectionsCanBeLeftOut) {
  auto raw = RawShard()
                 .file(testing::make_file(1, {testing::hash_of(1)}))
                 .end_section()
                 .vorb(testing::make_vorb(1, 2));  // no vorb terminator
  SliceReader r(raw.bytes());
  // With vorbs left out, reading stops before their section, and the lack of its terminator goes
  // unnoticed.
  auto files_only = MDBMinimalShard::from_reader(r, true, false);
  ASSERT_TRUE(files_only.ok());
  EXPECT_EQ(files_only->files().size(), 1u);
  EXPECT_TRUE(files_only->vorbs().empty());
  SliceReader r2(raw.bytes());
  // Asking for vorbs has to walk over the files first and then read up to the vorb terminator,
  // which is absent here.
  EXPECT_FALSE(MDBMinimalShard::from_reader(r2, false, true).ok());
  auto whole = RawShard(raw).end_section();
  SliceReader r3(whole.bytes());
  auto vorbs_only = MDBMinimalShard::from_reader(r3, false, true);
  ASSERT_TRUE(vorbs_only.ok());
  EXPECT_TRUE(vorbs_only->files().empty());
  EXPECT_EQ(vorbs_only->vorbs().size(), 1u);
}

TEST(StreamingShardTest, TruncatedAndHostileRecords) {
  auto f = testing::make_file(1, {testing::hash_of(1), testing::hash_of(2)});
  std::vector<std::uint8_t> record;
  VecWriter w(record);
  ASSERT_TRUE(f.serialize(w).ok());
  // The record was 48 x 3 = 144 bytes. Its header still promises two segments, but only 134 bytes
  // are left.
  record.resize(record.size() - 10);
  auto short_file = RawShard().raw(record);
  auto r = parse(short_file.bytes());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "I/O error: Provided slice too small to read MDBFileInfoView");

  // A vorb header promising 2^32 - 1 entries and then nothing: refused without allocating
  // what it promises.
  VorbChunkSequenceHeader vh;
  vh.num_entries = 0xFFFFFFFFu;
  std::uint8_t e[48];
  vh.encode(e);
  auto hostile = RawShard().end_section().raw(e);
  std::optional<test_support::AllocationProbe> probe;
  if (test_support::AllocationProbe::available()) probe.emplace();
  auto h = parse(hostile.bytes());
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error().to_string(), "I/O error: Provided slice too small to read Vorb Info");
  // The promised record would be 2^32 x 48 bytes, about 206 GB. The limit shows that the buffer
  // grows with the data that arrives and not with the count.
  if (probe) {
    EXPECT_LT(probe->largest(), 256u * 1024);
  }

  FileDataSequenceHeader fh;
  fh.num_entries = 1u << 31;
  fh.file_flags = kFileFlagWithVerification;
  fh.encode(e);
  // Only the header is supplied, so the overflow has to be noticed from its count before the
  // missing entries are.
  auto overflow = RawShard().raw(e);
  auto o = parse(overflow.bytes());
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o.error().to_string(), "Invalid shard: file info entry count overflow");

  std::vector<std::uint8_t> not_a_shard(100, 1);
  auto n = parse(not_a_shard);
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(n.error().is<CoreError::ShardVersion>());
}

TEST(StreamingShardTest, SectionBudgets) {
  std::uint64_t budget = 100;
  // The budget is reduced in place: 100 - 40 leaves 60, and the request for 61 is then refused by
  // one byte.
  EXPECT_TRUE(account_bytes(budget, 40).ok());
  EXPECT_EQ(budget, 60u);
  auto r = account_bytes(budget, 61);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(),
            "Invalid shard: shard section exceeds size limit: need 61 bytes, 60 remaining");
  // The limit is inclusive: 3 x 48 = 144 passes with a limit of 144.
  EXPECT_EQ(*checked_section_bytes(3, 48, 144), 144u);
  // 2^60 x 48 is 3 x 2^64, which would wrap to 0 in 64 bits and pass any limit, so overflow is
  // checked separately from the size.
  auto over = checked_section_bytes(1ull << 60, 48, ~0ull);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().to_string(), "Invalid shard: shard section size overflow");
  auto big = checked_section_bytes(4, 48, 100);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().to_string(), "Invalid shard: shard section size 192 exceeds limit 100");
}

TEST(StreamingShardTest, VerificationHandling) {
  auto f = testing::make_file(1, {testing::hash_of(1), testing::hash_of(2)}, 0, true, true);
  f.header.file_flags |= 5;
  auto raw = RawShard().file(f).end_section().end_section();
  auto s = parse(raw.bytes());
  ASSERT_TRUE(s.ok());
  auto without = write(*s, false);
  // 48 x (1 + 2 + 1) for the record, flags reduced to bit 30.
  EXPECT_EQ(without.size(), 344u + 48 * 4);
  auto h = FileDataSequenceHeader::decode(without.data() + 48);
  EXPECT_EQ(h.file_flags, kFileFlagWithMetadataExt);
  // The extension moves up to close the gap: 48 bytes of shard header, the file header and two
  // segments put it at slot 4.
  EXPECT_EQ(FileMetadataExtension::decode(without.data() + 48 * 4), *f.metadata_ext);
  EXPECT_EQ(s->serialized_size(false), without.size());
  auto with = write(*s, true);
  EXPECT_EQ(with.size(), 344u + 48 * 6);
  EXPECT_EQ(s->serialized_size(true), with.size());

  auto plain =
      RawShard().file(testing::make_file(2, {testing::hash_of(1)})).end_section().end_section();
  auto p = parse(plain.bytes());
  std::vector<std::uint8_t> out;
  VecWriter w(out);
  auto r = p->serialize(w, true, std::nullopt);
  // Verification cannot be made up for a file that lacks it, so the write fails, and
  // serialized_size reports 0 for the same request.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "I/O error: missing requested verification info");
  EXPECT_EQ(p->serialized_size(true), 0u);

  auto vorbs_only = RawShard().end_section().vorb(testing::make_vorb(1, 2)).end_section();
  auto v = parse(vorbs_only.bytes());
  // A shard with no files also gives 0 when verification is asked for, so 0 here does not mean an
  // empty shard.
  EXPECT_EQ(v->serialized_size(true), 0u);
  EXPECT_EQ(v->serialized_size(false), write(*v, false).size());
}

TEST(StreamingShardTest, FileStartsAreFlagged) {
  auto vorb = testing::make_vorb(1, 10);
  // A flag that is already set has to survive when the file-start bit is added.
  vorb.chunks[2].flags = 0x40;
  auto a = testing::make_file(1, {vorb.header.vorb_hash}, 4);
  auto b = testing::make_file(2, {vorb.header.vorb_hash}, 7);
  auto c = testing::make_file(3, {vorb.header.vorb_hash}, 4);
  auto raw = RawShard().file(a).file(b).file(c).end_section().vorb(vorb).end_section();
  auto s = parse(raw.bytes());
  ASSERT_TRUE(s.ok());
  auto starts = s->file_start_entries();
  // Two files start at chunk 4 and one at 7; the list is ascending and holds each start once.
  EXPECT_EQ(starts.at(vorb.header.vorb_hash), (std::vector<std::uint64_t>{4, 7}));
  auto out = write(*s, false);
  SliceReader r(out);
  auto info = MDBShardInfo::load_from_reader(r);
  ASSERT_TRUE(info.ok());
  for (std::uint32_t i = 0; i < 10; ++i) {
    // The extra 1 skips the vorb header, so chunk i is at slot 1 + i of the section.
    auto e =
        VorbChunkSequenceEntry::decode(out.data() + info->metadata.vorb_info_offset + 48 * (1 + i));
    std::uint32_t want =
        vorb.chunks[i].flags | ((i == 4 || i == 7) ? kChunkFlagGlobalDedupEligible : 0);
    EXPECT_EQ(e.flags, want) << i;
  }
}

// A chunk qualifies in one of three ways: by its hash, by its flag, or by being the first chunk of
// a file. One chunk is prepared for each, at 1, 3 and 5.
TEST(StreamingShardTest, GlobalDedupEligibility) {
  auto vorb = testing::make_vorb(1, 10);
  // With 4097 as the last word the hashes fail the modulus rule, so no chunk qualifies by
  // accident. The first word is kept so that the hashes stay distinct.
  for (auto& c : vorb.chunks) c.chunk_hash = DataHash({c.chunk_hash.word(0), 0, 0, 4097});
  vorb.chunks[1].chunk_hash = DataHash({55, 0, 0, 4096});            // modulus rule
  vorb.chunks[3].flags = kChunkFlagGlobalDedupEligible;              // flag rule
  auto start = testing::make_file(1, {vorb.header.vorb_hash}, 5);    // file-start rule
  // The vorb has chunks 0 to 9, so a start of 12 matches none of them and must not cause a read
  // past the end.
  auto beyond = testing::make_file(2, {vorb.header.vorb_hash}, 12);  // ignored
  auto raw = RawShard().file(start).file(beyond).end_section().vorb(vorb).end_section();
  auto s = parse(raw.bytes());
  ASSERT_TRUE(s.ok());
  auto got = s->global_dedup_eligible_chunks();
  std::sort(got.begin(), got.end());
  std::vector<DataHash> want = {vorb.chunks[1].chunk_hash, vorb.chunks[3].chunk_hash,
                                vorb.chunks[5].chunk_hash};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

TEST(StreamingShardTest, VorbSubsetWithExpiry) {
  auto v1 = testing::make_vorb(1, 3);
  auto v2 = testing::make_vorb(2, 2);
  auto raw = RawShard()
                 .file(testing::make_file(1, {v1.header.vorb_hash}, 1))
                 .end_section()
                 .vorb(v1)
                 .vorb(v2)
                 .end_section();
  auto s = parse(raw.bytes());
  ASSERT_TRUE(s.ok());
  std::vector<std::uint8_t> out;
  auto expiry = std::chrono::system_clock::time_point(std::chrono::seconds(2000000000));
  auto n = s->serialize_vorb_subset_with_expiry(
      out, [](const MDBVorbInfoView&) { return true; }, expiry, 1234);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, out.size());
  SliceReader r(out);
  auto info = MDBShardInfo::load_from_reader(r);
  ASSERT_TRUE(info.ok());
  const auto& m = info->metadata;
  // File records are left out and only their terminator remains, so vorbs start at 48 + 48 = 96
  // and materialized bytes are 0.
  EXPECT_EQ(m.vorb_info_offset, 96u);
  EXPECT_EQ(m.expiry_timestamp, 2000000000u);
  EXPECT_EQ(m.creation_timestamp, 1234u);
  EXPECT_EQ(m.materialized_bytes, 0u);
  // Three chunks and two chunks of 1000 bytes each.
  EXPECT_EQ(m.stored_bytes, 5000u);
  EXPECT_EQ(m.stored_bytes_on_disk, 2 * 777u);
  auto back = parse(out);
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back->files().empty());
  ASSERT_EQ(back->vorbs().size(), 2u);
  // The file that started at chunk 1 is gone from the output, but its mark stays on the chunk. A
  // reader of the subset could not work it out again.
  EXPECT_EQ(back->vorbs()[0].chunk(1).flags, kChunkFlagGlobalDedupEligible);

  std::vector<std::uint8_t> some;
  ASSERT_TRUE(s->serialize_vorb_subset_with_expiry(
                   some,
                   [&](const MDBVorbInfoView& v) { return v.vorb_hash() == v2.header.vorb_hash; },
                   std::nullopt, std::nullopt)
                  .ok());
  SliceReader r2(some);
  auto info2 = MDBShardInfo::load_from_reader(r2);
  EXPECT_EQ(info2->metadata.expiry_timestamp, 0u);
  // Totals count only the vorbs the filter let through, here the one with two chunks.
  EXPECT_EQ(info2->metadata.stored_bytes, 2000u);
}

}  // namespace
}  // namespace vek::core
