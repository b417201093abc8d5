/*
 * Checks the byte layout of a serialized shard and how it is read back. The format tests fill an
 * in-memory shard, turn it into bytes, load header and footer through a SliceReader, and compare
 * the footer's offsets and totals with sizes worked out by hand. Those offsets then lead to the
 * lookup tables and records, which are read straight from the bytes. Other cases damage the bytes
 * or the loaded footer and expect a fixed error or a bounded read. The last test covers file names
 * built from hashes and the clock helpers.
 */
#include "vek/core/shard_format.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "shard_test_util.h"
#include "support/allocation_probe.h"
#include "vek/core/serialization_utils.h"
#include "vek/core/shard_in_memory.h"
#include "vek/core/shard_names.h"
#include "vek/core/streaming_shard.h"

namespace vek::core {
namespace {

std::vector<std::uint8_t> serialize(const MDBInMemoryShard& s) {
  auto bytes = s.to_bytes();
  EXPECT_TRUE(bytes.ok());
  return *bytes;
}

// The reader lives only for this call, so tests that go on to read records make a new SliceReader
// over the same bytes.
CoreResult<MDBShardInfo> load(std::span<const std::uint8_t> bytes) {
  SliceReader r(bytes);
  return MDBShardInfo::load_from_reader(r);
}

TEST(ShardFormatTest, EmptyShard) {
  MDBInMemoryShard shard;
  auto bytes = serialize(shard);
  // A 48-byte header, one 48-byte terminator for each of the two record sections and a 200-byte
  // footer: 48 + 48 + 48 + 200 = 344.
  ASSERT_EQ(bytes.size(), 344u);
  EXPECT_TRUE(std::equal(MDB_SHARD_HEADER_TAG.begin(), MDB_SHARD_HEADER_TAG.end(), bytes.begin()));
  auto info = load(bytes);
  ASSERT_TRUE(info.ok()) << info.error().to_string();
  const auto& m = info->metadata;
  EXPECT_EQ(info->header.version, 2u);
  EXPECT_EQ(info->header.footer_size, 200u);
  EXPECT_EQ(m.file_info_offset, 48u);
  EXPECT_EQ(m.vorb_info_offset, 96u);
  // Tables without entries take no space, so all three start where the footer does, after the vorb
  // terminator: 96 + 48 = 144.
  for (auto off :
       {m.file_lookup_offset, m.vorb_lookup_offset, m.chunk_lookup_offset, m.footer_offset}) {
    EXPECT_EQ(off, 144u);
  }
  EXPECT_EQ(m.file_lookup_num_entries + m.vorb_lookup_num_entries + m.chunk_lookup_num_entries, 0u);
  EXPECT_EQ(m.stored_bytes + m.stored_bytes_on_disk + m.materialized_bytes, 0u);
  // A shard written without an expiry holds the largest 64-bit value here, whereas the streaming
  // writer stores 0 when it is given none.
  EXPECT_EQ(m.expiry_timestamp, ~0ull);
  EXPECT_EQ(m.creation_timestamp, 0u);
  EXPECT_EQ(info->num_bytes(), 344u);
}

TEST(ShardFormatTest, OneFileOneVorbLayout) {
  MDBInMemoryShard shard;
  auto vorb = testing::make_vorb(1, 2);
  shard.add_vorb_block(vorb);
  ASSERT_TRUE(
      shard.add_file_reconstruction_info(testing::make_file(1, {vorb.header.vorb_hash})).ok());
  auto bytes = serialize(shard);
  ASSERT_EQ(bytes.size(), 640u);
  auto info = load(bytes);
  ASSERT_TRUE(info.ok());
  const auto& m = info->metadata;
  // Offsets add up section by section. Header 48, file record 2 x 48 and terminator 48 give 192;
  // the vorb record of 3 x 48 and its terminator give 384. One 12-byte file entry, one 12-byte
  // vorb entry and two 16-byte chunk entries lead to 396, 408 and 440, and the 200-byte footer
  // ends at 640.
  EXPECT_EQ(m.vorb_info_offset, 192u);
  EXPECT_EQ(m.file_lookup_offset, 384u);
  EXPECT_EQ(m.vorb_lookup_offset, 396u);
  EXPECT_EQ(m.chunk_lookup_offset, 408u);
  EXPECT_EQ(m.footer_offset, 440u);
  // Stored bytes count the vorb's two chunks of 1000, the on-disk figure is copied from its
  // header, and materialized bytes count the file's single 1000-byte segment.
  EXPECT_EQ(m.stored_bytes, 2000u);
  EXPECT_EQ(m.stored_bytes_on_disk, 777u);
  EXPECT_EQ(m.materialized_bytes, 1000u);

  SliceReader r(bytes);
  auto triples = MDBShardInfo::read_all_truncated_hashes(*info, r);
  ASSERT_TRUE(triples.ok());
  ASSERT_EQ(triples->size(), 2u);
  // The table is ordered by truncated hash, so sort by chunk index before comparing positions.
  std::sort(triples->begin(), triples->end(),
            [](const auto& a, const auto& b) { return a.chunk_index < b.chunk_index; });
  EXPECT_EQ((*triples)[0], (TruncatedChunkEntry{vorb.chunks[0].chunk_hash.word(0), 0, 0}));
  EXPECT_EQ((*triples)[1], (TruncatedChunkEntry{vorb.chunks[1].chunk_hash.word(0), 0, 1}));
}

TEST(ShardFormatTest, LookupTablesAreSortedAndIndexed) {
  MDBInMemoryShard shard;
  for (std::uint64_t s = 1; s <= 5; ++s) shard.add_vorb_block(testing::make_vorb(s, s + 1));
  // Even-numbered files carry verification entries, so file records differ in length: 1 + 2 = 3
  // slots of 48 bytes without them, 1 + 2 + 2 = 5 with them. An index that ignored those entries
  // would miss the next record.
  for (std::uint64_t s = 1; s <= 4; ++s) {
    ASSERT_TRUE(shard
                    .add_file_reconstruction_info(testing::make_file(
                        s, {testing::hash_of(s), testing::hash_of(s + 1)}, 0, s % 2 == 0))
                    .ok());
  }
  auto bytes = serialize(shard);
  auto info = load(bytes);
  ASSERT_TRUE(info.ok());
  const auto& m = info->metadata;

  // Vorb lookup: ascending truncated hashes, entry index = previous index + chunks + 1.
  std::uint32_t want_index = 0;
  std::uint64_t prev = 0;
  for (std::uint64_t i = 0; i < m.vorb_lookup_num_entries; ++i) {
    const std::uint8_t* e = bytes.data() + m.vorb_lookup_offset + 12 * i;
    EXPECT_GE(load_u64(e), prev);
    prev = load_u64(e);
    EXPECT_EQ(load_u32(e + 8), want_index);
    // The index counts 48-byte slots from the start of the section, with headers and chunks alike
    // taking one. A record of 2 chunks at index 0 fills slots 0 to 2, so the next header is at
    // index 3, byte 144 of the section.
    const std::uint8_t* rec = bytes.data() + m.vorb_info_offset + 48 * std::uint64_t{want_index};
    EXPECT_EQ(load_u64(rec), load_u64(e));  // the record's hash begins with the truncated hash
    // The chunk count sits at offset 36, after the 32-byte hash and a 4-byte flags word.
    want_index += load_u32(rec + 36) + 1;
  }
  // Chunk lookup sorted by truncated hash.
  SliceReader r(bytes);
  auto triples = MDBShardInfo::read_all_truncated_hashes(*info, r);
  ASSERT_TRUE(triples.ok());
  EXPECT_EQ(triples->size(), 2u + 3 + 4 + 5 + 6);
  EXPECT_TRUE(std::is_sorted(triples->begin(), triples->end(), [](const auto& a, const auto& b) {
    return a.truncated_hash < b.truncated_hash;
  }));
  // File lookup entries point at their records.
  for (std::uint64_t i = 0; i < m.file_lookup_num_entries; ++i) {
    const std::uint8_t* e = bytes.data() + m.file_lookup_offset + 12 * i;
    // File indices count slots in the same way, from the end of the 48-byte shard header.
    const std::uint8_t* rec = bytes.data() + 48 + 48 * std::uint64_t{load_u32(e + 8)};
    EXPECT_EQ(load_u64(rec), load_u64(e));
  }
}

TEST(ShardFormatTest, TableAndScanGiveTheSameTriples) {
  MDBInMemoryShard shard;
  for (std::uint64_t s = 1; s <= 6; ++s) shard.add_vorb_block(testing::make_vorb(s, 3 * s));
  ASSERT_TRUE(shard
                  .add_file_reconstruction_info(testing::make_file(
                      1, {testing::hash_of(1), testing::hash_of(3)}, 0, true, true))
                  .ok());
  auto with_tables = serialize(shard);

  SliceReader in(with_tables);
  auto minimal = MDBMinimalShard::from_reader(in, true, true);
  ASSERT_TRUE(minimal.ok()) << minimal.error().to_string();
  std::vector<std::uint8_t> streamed;
  VecWriter w(streamed);
  // Asking for verification works here because the only file record carries it; a file without it
  // makes serialize fail.
  ASSERT_TRUE(minimal->serialize(w, true, std::nullopt).ok());

  auto a_info = load(with_tables);
  auto b_info = load(streamed);
  ASSERT_TRUE(a_info.ok() && b_info.ok());
  // A count of zero makes read_all_truncated_hashes walk the vorb records instead of reading a
  // table, which is the second path compared here.
  EXPECT_EQ(b_info->metadata.chunk_lookup_num_entries, 0u);
  SliceReader ra(with_tables), rb(streamed);
  auto a = MDBShardInfo::read_all_truncated_hashes(*a_info, ra);
  auto b = MDBShardInfo::read_all_truncated_hashes(*b_info, rb);
  ASSERT_TRUE(a.ok() && b.ok());
  // The table comes in hash order and the scan in record order, so both lists are sorted before
  // they are compared.
  std::sort(a->begin(), a->end());
  std::sort(b->begin(), b->end());
  EXPECT_EQ(*a, *b);
}

// Each patch hits one check. Byte 31 is the last of the 32-byte tag, the header version follows at
// offset 32, and the footer version is the first word of the last 200 bytes. With 40 bytes the
// 48-byte header cannot be filled; with 150 the header fits, but the footer would start at 150 -
// 200 = -50.
TEST(ShardFormatTest, RefusedHeadersAndFooters) {
  auto good = serialize(MDBInMemoryShard());
  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> patch;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"tag", [](auto& b) { b[31] ^= 1; },
       "Shard version error: File does not appear to be a valid Ruduvu ZI Shard file (Wrong Magic "
       "Number)."},
      {"header version 7", [](auto& b) { store_u64(b.data() + 32, 7); }, nullptr},
      {"footer version 2", [](auto& b) { store_u64(b.data() + b.size() - 200, 2); },
       "Shard version error: Error: Expected footer version 1, got 2"},
      {"40 bytes", [](auto& b) { b.resize(40); }, "I/O error: failed to fill whole buffer"},
      {"150 bytes", [](auto& b) { b.resize(150); },
       "I/O error: invalid seek to a negative or overflowing position"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = good;
    c.patch(bytes);
    auto info = load(bytes);
    if (c.error == nullptr) {
      ASSERT_TRUE(info.ok());
      // The header version is reported as found and not compared with a supported one, unlike the
      // footer version.
      EXPECT_EQ(info->header.version, 7u);
    } else {
      ASSERT_FALSE(info.ok());
      EXPECT_EQ(info.error().to_string(), c.error);
    }
  }
}

TEST(ShardFormatTest, CorruptFooterCountsReadNoFurtherThanTheFile) {
  MDBInMemoryShard shard;
  shard.add_vorb_block(testing::make_vorb(1, 4));
  auto bytes = serialize(shard);
  auto info = load(bytes);
  ASSERT_TRUE(info.ok());

  std::optional<test_support::AllocationProbe> probe;
  if (test_support::AllocationProbe::available()) probe.emplace();
  auto huge = *info;
  // At 16 bytes an entry this count claims 16 TiB, so the reader has to run into the end of the
  // data without reserving the claimed size first.
  huge.metadata.chunk_lookup_num_entries = 1ull << 40;
  SliceReader r(bytes);
  auto a = MDBShardInfo::read_all_truncated_hashes(huge, r);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().to_string(), "I/O error: failed to fill whole buffer");

  auto scan = *info;
  scan.metadata.chunk_lookup_num_entries = 0;
  // The scan takes the start of the file lookup as the end of the vorb section, so this value
  // sends it far past the real data.
  scan.metadata.file_lookup_offset = 1ull << 40;
  SliceReader r2(bytes);
  EXPECT_FALSE(MDBShardInfo::read_all_truncated_hashes(scan, r2).ok());
  if (probe) {
    EXPECT_LT(probe->largest(), 64u * 1024);
  }

  auto inverted = *info;
  inverted.metadata.chunk_lookup_num_entries = 0;
  // An end that lies before the start counts as an empty section: the result is an empty list, not
  // an error or a wrapped length.
  inverted.metadata.file_lookup_offset = inverted.metadata.vorb_info_offset - 48;
  SliceReader r3(bytes);
  auto none = MDBShardInfo::read_all_truncated_hashes(inverted, r3);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST(ShardFormatTest, ExpiryAndHash) {
  MDBInMemoryShard shard;
  shard.add_vorb_block(testing::make_vorb(2, 2));
  std::vector<std::uint8_t> out;
  // The clock is read before and after the call, so the expiry is held between two bounds even if
  // a second passes in between.
  auto before = current_timestamp();
  auto info = MDBShardInfo::serialize_from(out, shard, std::chrono::seconds(3600));
  ASSERT_TRUE(info.ok());
  EXPECT_GE(info->metadata.expiry_timestamp, before + 3600);
  EXPECT_LE(info->metadata.expiry_timestamp, current_timestamp() + 3600);
  auto read = load(out);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, *info);
}

TEST(ShardNamesTest, FileNamesAndParsing) {
  auto h = testing::hash_of(0xabcdef, 0x1234);
  EXPECT_EQ(shard_file_name(h), h.hex() + ".mdb");
  std::string upper = h.hex();
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  EXPECT_EQ(parse_shard_filename("/tmp/x/" + upper + ".mdb"), h);
  EXPECT_EQ(parse_shard_filename(h.hex() + ".mdb"), h);
  // The hash must fill the whole base name and the suffix must end the path. Refused are a hash
  // one digit short, a further suffix, an extra leading character, a path that goes on below the
  // name, a trailing slash and an empty path.
  const std::string refused[] = {
      "/d/" + h.hex().substr(1) + ".mdb", "/d/" + h.hex() + ".mdb.tmp", "/d/x" + h.hex() + ".mdb",
      "/d/" + h.hex() + ".mdb/other",     "/d/" + h.hex() + ".mdb/",    "",
  };
  for (const auto& p : refused) EXPECT_FALSE(parse_shard_filename(p).has_value()) << p;
  EXPECT_GT(current_timestamp(), 1600000000u);
  // Times before the epoch are clamped to 0 and do not wrap to a huge unsigned value.
  EXPECT_EQ(unix_seconds(std::chrono::system_clock::time_point(std::chrono::seconds(-5))), 0u);
}

}  // namespace
}  // namespace vek::core
