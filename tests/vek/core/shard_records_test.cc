/*
 * Tests the 48-byte records that shards are made of, in their two forms: views over shared bytes
 * and owned structs. Records are built, serialized, opened as views with length checks, and copied
 * back into owned form. That copy is not always byte-exact, since some header and reserved fields
 * are cleared or recomputed. The remaining tests pin down field offsets and the arithmetic on
 * counts and sizes at the 32-bit limit.
 */
#include "vek/core/shard_records.h"

#include <gtest/gtest.h>

#include "shard_test_util.h"
#include "vek/core/serialization_utils.h"

namespace vek::core {
namespace {

// Views are made from shared, immutable bytes, so the buffer is moved into a shared pointer to
// const.
SharedBytes share(std::vector<std::uint8_t> b) {
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(b));
}

std::vector<std::uint8_t> bytes_of(const MDBFileInfo& f) {
  std::vector<std::uint8_t> out;
  VecWriter w(out);
  EXPECT_TRUE(f.serialize(w).ok());
  return out;
}

TEST(FileRecordTest, SizeAndEntryCount) {
  auto f = testing::make_file(1, {testing::hash_of(1), testing::hash_of(2), testing::hash_of(3)}, 0,
                              true, true);
  // Three segments, three verification entries and one extension follow the header; with the
  // header itself that is 8 x 48 = 384 bytes.
  EXPECT_EQ(*f.header.num_info_entry_following(), 7u);
  auto bytes = bytes_of(f);
  EXPECT_EQ(bytes.size(), 384u);
  auto view = MDBFileInfoView::make(share(bytes));
  ASSERT_TRUE(view.ok());
  EXPECT_EQ(MDBFileInfo::from_view(*view), f);
}

// The count is segments, doubled with verification, plus one with an extension, and has to fit 32
// bits. 2 x 2^31 is one too many, while 2 x (2^31 - 1) + 1 lands exactly on 0xFFFFFFFF. The
// largest plain count is fine until an extension adds one.
TEST(FileRecordTest, EntryCountOverflow) {
  struct Case {
    std::uint32_t n;
    std::uint32_t flags;
    std::optional<std::uint32_t> want;
  } cases[] = {
      {1u << 31, kFileFlagWithVerification, std::nullopt},
      {(1u << 31) - 1, kFileFlagWithVerification | kFileFlagWithMetadataExt, 0xFFFFFFFFu},
      {0xFFFFFFFFu, kFileFlagWithMetadataExt, std::nullopt},
      {0xFFFFFFFFu, 0, 0xFFFFFFFFu},
      {0, kFileFlagWithMetadataExt, 1u},
  };
  for (const auto& c : cases) {
    FileDataSequenceHeader h;
    h.num_entries = c.n;
    h.file_flags = c.flags;
    auto r = h.num_info_entry_following();
    if (c.want) {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().to_string(), "Invalid shard: file info entry count overflow");
    }
  }
}

TEST(FileRecordTest, ViewLengthChecks) {
  auto bytes = bytes_of(testing::make_file(2, {testing::hash_of(1), testing::hash_of(2)}, 0, true));
  // The full record is 48 x (1 + 2 + 2) = 240 bytes. The header is intact in the remaining 239, so
  // the failure comes from the length it implies.
  auto short_by_one = std::vector<std::uint8_t>(bytes.begin(), bytes.end() - 1);
  auto r = MDBFileInfoView::make(share(short_by_one));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Provided slice too small to read MDBFileInfoView");
  EXPECT_EQ(r.error().kind, IoErrorKind::kUnexpectedEof);

  // Here not even the 48-byte header fits, and the error is the reader's general one.
  auto tiny = MDBFileInfoView::make(share(std::vector<std::uint8_t>(47)));
  ASSERT_FALSE(tiny.ok());
  EXPECT_EQ(tiny.error().message, "failed to fill whole buffer");

  VorbChunkSequenceHeader vh;
  vh.num_entries = 2;
  // The data must include the header's own 48 bytes even though the header is passed separately:
  // 48 x (1 + 2) = 144.
  auto v = MDBVorbInfoView::from_data_and_header(vh, share(std::vector<std::uint8_t>(143)));
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().message, "Provided slice too small to read Vorb Info");
  EXPECT_TRUE(
      MDBVorbInfoView::from_data_and_header(vh, share(std::vector<std::uint8_t>(144))).ok());
}

// Stray flag bits and reserved fields are filled with junk first, to show that the owned copy
// clears them while the hashes, segments and extension data survive.
TEST(FileRecordTest, OwnedCopyKeepsOnlyMeaningfulBits) {
  auto f = testing::make_file(3, {testing::hash_of(9)}, 0, true, true);
  f.header.file_flags |= 1;
  f.header.reserved = 0xDEAD;
  f.verification[0].reserved.fill(7);
  f.metadata_ext->reserved.fill(9);
  auto view = MDBFileInfoView::make(share(bytes_of(f)));
  ASSERT_TRUE(view.ok());
  auto owned = MDBFileInfo::from_view(*view);
  EXPECT_EQ(owned.header.file_flags, kFileFlagWithVerification | kFileFlagWithMetadataExt);
  EXPECT_EQ(owned.header.reserved, 0u);
  EXPECT_EQ(owned.verification[0].reserved, (std::array<std::uint8_t, 16>{}));
  EXPECT_EQ(owned.verification[0].verification_hash, f.verification[0].verification_hash);
  EXPECT_EQ(owned.metadata_ext->reserved, (std::array<std::uint8_t, 16>{}));
  EXPECT_EQ(owned.metadata_ext->extension_data, f.metadata_ext->extension_data);
  EXPECT_EQ(owned.segments, f.segments);
}

TEST(FileRecordTest, FileSizeDoesNotWrap) {
  MDBFileInfo f;
  f.segments.resize(2);
  f.segments[0].unpacked_segment_bytes = 0xFFFFFFFFu;
  f.segments[1].unpacked_segment_bytes = 30;
  // 4294967295 + 30 = 4294967325, which needs a 64-bit sum; in 32 bits it would wrap to 29.
  EXPECT_EQ(f.file_size(), (1ull << 32) + 29);
  EXPECT_EQ(MDBFileInfo().file_size(), 0u);
}

TEST(VorbRecordTest, OwnedCopyRebuildsTheHeader) {
  MDBVorbInfo v;
  // Flags and both byte totals are deliberately at odds with the chunks, so a copied header can be
  // told from a rebuilt one.
  v.header = {testing::hash_of(5), 0xFF, 2, 9999, 8888};
  VorbChunkSequenceEntry a{testing::hash_of(6), 0, 100, 0x80000001u, 42};
  VorbChunkSequenceEntry b{testing::hash_of(7), 100, 50, 0, 0};
  v.chunks = {a, b};
  std::vector<std::uint8_t> bytes;
  VecWriter w(bytes);
  ASSERT_EQ(*v.serialize(w), 144u);
  auto view = MDBVorbInfoView::from_data_and_header(VorbChunkSequenceHeader::decode(bytes.data()),
                                                    share(bytes));
  ASSERT_TRUE(view.ok());
  auto owned = MDBVorbInfo::from_view(*view);
  EXPECT_EQ(owned.chunks, v.chunks);  // flags and reserved words kept
  EXPECT_EQ(owned.header.vorb_flags, 0u);
  // Summed from the chunks, 100 + 50, in place of the 9999 in the source header. The on-disk size
  // cannot be derived from chunks and becomes 0.
  EXPECT_EQ(owned.header.num_bytes_in_vorb, 150u);
  EXPECT_EQ(owned.header.num_bytes_on_disk, 0u);
  EXPECT_EQ(owned.header.num_entries, 2u);
}

// Distinct values in each word would reveal swapped fields. The four 32-bit words follow the
// 32-byte hash, at offsets 32, 36, 40 and 44.
TEST(RecordLayoutTest, FieldsSitAtTheirOffsets) {
  FileDataSequenceEntry e{testing::hash_of(1), 0x11223344u, 0x55667788u, 3, 9};
  std::uint8_t b[48];
  e.encode(b);
  EXPECT_EQ(load_u64(b), 1u);
  EXPECT_EQ(load_u32(b + 32), 0x11223344u);
  EXPECT_EQ(load_u32(b + 36), 0x55667788u);
  EXPECT_EQ(load_u32(b + 40), 3u);
  EXPECT_EQ(load_u32(b + 44), 9u);
  EXPECT_EQ(FileDataSequenceEntry::decode(b), e);
  std::uint8_t t[48];
  write_section_terminator(t);
  EXPECT_TRUE(is_section_terminator(t));
  // Only the hash part marks a terminator's special value; the 16 bytes after it are zero.
  EXPECT_EQ(load_u64(t + 32), 0u);
  EXPECT_EQ(load_u64(t + 40), 0u);
}

}  // namespace
}  // namespace vek::core
