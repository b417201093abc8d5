/*
 * Writes runs of chunks, has a footer built behind them, and checks that the footer reads back,
 * that damaged footers are refused with their exact error texts, and that range queries on the
 * parsed object keep to their limits. Data goes from write_chunk into a run, through
 * reconstruct_vorb_with_footer into run plus footer, and back through read_vorb into a VorbObject.
 * The corruption tests patch bytes at positions counted from footer_start, so they rely on the
 * fixed section layout and on build_vorb giving a sound object first. Table cases work on their
 * own copy or a fresh build, so no damage carries over.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/allocation_probe.h"
#include "vek/core/aggregated_hashes.h"
#include "vek/core/compression.h"
#include "vek/core/serialization_utils.h"
#include "vek/core/vorb_format.h"
#include "vek_core_test_util.h"

namespace vek::core {
namespace {

using testing::patterned;

// Keeps each stage of one build so that footer claims can be checked against the input. Boundary
// offsets are compared with run, which includes the 8-byte chunk headers; uncompressed lengths are
// compared with chunks, which does not.
struct BuiltVorb {
  std::vector<std::vector<std::uint8_t>> chunks;  // uncompressed
  std::vector<std::uint8_t> run;                  // chunks only
  std::vector<std::uint8_t> bytes;                // chunks and footer
  VorbObject object;
};

// Chunk i has 100 + 37 * i bytes and seed i + 1, so n = 3 gives 100, 137 and 174 bytes. Distinct
// lengths and contents let the tests notice swapped or repeated entries. The checks here are
// EXPECT because gtest's fatal ASSERT macros need a function that returns void.
BuiltVorb build_vorb(std::size_t n, CompressionScheme scheme = CompressionScheme::kLZ4) {
  BuiltVorb v;
  for (std::size_t i = 0; i < n; ++i) {
    v.chunks.push_back(patterned(100 + 37 * i, static_cast<std::uint32_t>(i + 1)));
    EXPECT_TRUE(write_chunk(scheme, v.chunks.back(), v.run).ok());
  }
  auto obj = reconstruct_vorb_with_footer(v.bytes, v.run);
  EXPECT_TRUE(obj.ok()) << obj.error().to_string();
  v.object = std::move(*obj);
  return v;
}

// The reader gets the whole object, not just the footer: deserialize works from the end, taking
// the closing 4-byte length and seeking back by it to find the ident.
CoreResult<VorbObject> read_vorb(std::span<const std::uint8_t> bytes) {
  SliceReader r(bytes);
  return VorbObject::deserialize(r);
}

// The closing 4-byte length does not count itself, hence the extra 4. The result holds only while
// bytes and object come from the same build, so take it from the unpatched vorb.
std::size_t footer_start(const BuiltVorb& v) { return v.bytes.size() - 4 - v.object.info_length; }

TEST(VorbFooterTest, OneChunk) {
  auto v = build_vorb(1);
  // 132 is 92 fixed bytes plus 40 for the one chunk: a 32-byte hash, a 4-byte boundary offset and
  // a 4-byte unpacked offset.
  EXPECT_EQ(v.object.info_length, 132u);
  EXPECT_EQ(load_u32(v.bytes.data() + v.bytes.size() - 4), 132u);
  EXPECT_EQ(v.object.info.vorb_hash, compute_data_hash(v.chunks[0]));
  // Both offsets count back from the end of the footer, leaving out its closing length. The hash
  // section follows 40 bytes of ident, version and vorb hash, so 132 - 40 = 92. It takes 12 + 32
  // bytes itself, so the boundary section is at 92 - 44 = 48.
  EXPECT_EQ(v.object.info.hashes_section_offset_from_end, 92u);
  EXPECT_EQ(v.object.info.boundary_section_offset_from_end, 48u);
  EXPECT_EQ(v.bytes.size(), v.run.size() + 136);
  EXPECT_TRUE(std::equal(v.run.begin(), v.run.end(), v.bytes.begin()));
}

class VorbRoundTripTest : public ::testing::TestWithParam<CompressionScheme> {};

TEST_P(VorbRoundTripTest, FooterReadsBackAndRebuildsIdentically) {
  for (std::size_t n : {1, 2, 3, 17, 40}) {
    SCOPED_TRACE(n);
    auto v = build_vorb(n, GetParam());
    EXPECT_EQ(v.object.info_length, 92 + 40 * n);
    auto read = read_vorb(v.bytes);
    ASSERT_TRUE(read.ok()) << read.error().to_string();
    EXPECT_EQ(read->info, v.object.info);
    EXPECT_EQ(read->info_length, v.object.info_length);
    EXPECT_TRUE(VorbObject::validate_vorb_object_info(read->info).ok());

    std::vector<MerkleNode> entries;
    for (const auto& c : v.chunks) entries.push_back({compute_data_hash(c), c.size()});
    // The expected hash is recomputed from the raw chunks and their uncompressed sizes, which ties
    // the footer to the input and not merely to what was parsed from it.
    EXPECT_EQ(read->info.vorb_hash, aggregated_node_hash(entries));

    // The walk stops at the old footer and writes the same one again.
    std::vector<std::uint8_t> again;
    auto rebuilt = reconstruct_vorb_with_footer(again, v.bytes);
    ASSERT_TRUE(rebuilt.ok());
    EXPECT_EQ(again, v.bytes);

    // Chunk lengths and positions agree with what was written.
    auto sizes = read->chunk_hash_sizes(0, static_cast<std::uint32_t>(n));
    ASSERT_TRUE(sizes.ok());
    std::uint32_t stored_end = 0;
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_EQ((*sizes)[i].first, compute_data_hash(v.chunks[i]));
      EXPECT_EQ((*sizes)[i].second, v.chunks[i].size());
      stored_end = read->info.chunk_boundary_offsets[i];
    }
    // Boundary offsets are exclusive ends within the stored run, headers included, so the last one
    // equals the run's length and the range of all chunks is 0 up to it.
    EXPECT_EQ(stored_end, v.run.size());
    auto range = read->get_byte_offset(0, static_cast<std::uint32_t>(n));
    EXPECT_EQ(*range, (std::pair<std::uint32_t, std::uint32_t>(0, stored_end)));
  }
}

INSTANTIATE_TEST_SUITE_P(Schemes, VorbRoundTripTest,
                         ::testing::Values(CompressionScheme::kNone, CompressionScheme::kLZ4,
                                           CompressionScheme::kByteGrouping4LZ4),
                         [](const auto& info) {
                           // gtest allows only ASCII letters, digits and underscores in this
                           // suffix, and it must be unique, so a scheme added to the list needs a
                           // name that fits.
                           return std::string(compression_scheme_name(info.param));
                         });

// A chunk whose decoded bytes disagree with its header's uncompressed length (longer or
// shorter, stored or LZ4) is refused rather than stored with a footer built from it.
TEST(VorbFooterTest, ChunkLengthDisagreeingWithItsHeaderIsRefused) {
  for (CompressionScheme scheme : {CompressionScheme::kNone, CompressionScheme::kLZ4}) {
    for (int delta : {-1, 1}) {
      SCOPED_TRACE(std::string(compression_scheme_name(scheme)) + " " + std::to_string(delta));
      const std::vector<std::uint8_t> chunk = patterned(500, 7);
      std::vector<std::uint8_t> run;
      ASSERT_TRUE(write_chunk(scheme, chunk, run).ok());
      // The uncompressed length: bits 40-63 of the little-endian header word.
      const std::uint32_t claimed = static_cast<std::uint32_t>(500 + delta);
      // Only the three uncompressed length bytes change: 499 becomes F3 01 00 and 501 becomes F5
      // 01 00. The stored length in bytes 1 to 3 and the payload stay intact, so the chunk can
      // still be decoded and the mismatch shows when the 500 decoded bytes are compared with the
      // claim.
      run[5] = static_cast<std::uint8_t>(claimed);
      run[6] = static_cast<std::uint8_t>(claimed >> 8);
      run[7] = static_cast<std::uint8_t>(claimed >> 16);
      std::vector<std::uint8_t> out;
      auto obj = reconstruct_vorb_with_footer(out, run);
      ASSERT_FALSE(obj.ok());
      EXPECT_EQ(obj.error().to_string(),
                "Malformed data: chunk is corrupted, uncompressed bytes len doesn't agree with "
                "chunk header");
    }
  }
}

// Offsets out of order would make byte and chunk ranges run backwards (and lengths wrap):
// the footer is invalid.
TEST(VorbFooterTest, OffsetsOutOfOrderMakeTheFooterInvalid) {
  const BuiltVorb v = build_vorb(3);
  ASSERT_TRUE(VorbObject::validate_vorb_object_info(v.object.info).ok());
  struct Case {
    const char* name;
    std::function<void(VorbObjectInfoV1&)> spoil;
    std::string text;
  };
  // The unpacked offsets are running ends, here 100, 237 and 411. The last row turns them into
  // 100, 237 and 236, where an unsigned 236 - 237 would wrap to 4294967295.
  const Case cases[] = {
      {"boundary going back",
       [](VorbObjectInfoV1& i) { i.chunk_boundary_offsets[1] = i.chunk_boundary_offsets[0] - 1; },
       "Malformed data: Invalid VorbObjectInfo, chunk boundary offsets not increasing."},
      {"empty first chunk", [](VorbObjectInfoV1& i) { i.chunk_boundary_offsets[0] = 0; },
       "Malformed data: Invalid VorbObjectInfo, chunk boundary offsets not increasing."},
      {"unpacked going back",
       [](VorbObjectInfoV1& i) { i.unpacked_chunk_offsets[2] = i.unpacked_chunk_offsets[1] - 1; },
       "Malformed data: Invalid VorbObjectInfo, unpacked chunk offsets decreasing."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VorbObject spoiled = v.object;
    c.spoil(spoiled.info);
    auto valid = VorbObject::validate_vorb_object_info(spoiled.info);
    ASSERT_FALSE(valid.ok());
    EXPECT_EQ(valid.error().to_string(), c.text);
    // The first two rows leave the unpacked offsets of chunk 2 untouched, yet its length must be
    // refused too: the query has to validate the whole info, not just the entries it uses.
    EXPECT_FALSE(spoiled.uncompressed_chunk_length(2).ok());
  }
}

// The chunks end where the footer begins: a boundary offset past that names bytes that are not
// chunk data, and a range served from it would read the footer or run off the object.
TEST(VorbFooterTest, BoundaryOffsetsPastTheChunkDataAreRefused) {
  const BuiltVorb v = build_vorb(3);
  const std::size_t start = footer_start(v);
  // Version 1: the boundary offsets follow the 52 + 32n bytes of the hash section and the 12
  // bytes of the boundary section's ident, version and count.
  const std::size_t last_boundary = start + 64 + 32 * 3 + 4 * 2;
  // Guards the arithmetic above: with three chunks the position is start + 168, and the value
  // there must be the end of the last chunk, which is where the footer begins. If the layout
  // changes, the test stops here before the cases patch some other field.
  ASSERT_EQ(load_u32(v.bytes.data() + last_boundary), start);
  struct Case {
    const char* name;
    std::uint32_t last;
    bool accepted;
  };
  // The bound is inclusive because an offset is an exclusive end. The last row catches a check
  // that adds to the offset in 32 bits: 0xFFFFFFF0 + 16 wraps to 0 and would look small.
  const Case cases[] = {
      {"at the footer", static_cast<std::uint32_t>(start), true},
      {"one byte into the footer", static_cast<std::uint32_t>(start + 1), false},
      {"past the object", static_cast<std::uint32_t>(v.bytes.size() + 1000), false},
      {"near 2^32", 0xFFFFFFF0u, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> bytes = v.bytes;
    store_u32(bytes.data() + last_boundary, c.last);
    auto read = read_vorb(bytes);
    if (c.accepted) {
      EXPECT_TRUE(read.ok()) << read.error().to_string();
      continue;
    }
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().to_string(),
              "Malformed data: Vorb Invalid: chunk boundary offsets beyond the chunk data.");
  }

  // The legacy layout is held to the same bound: n, then the boundary offsets.
  std::vector<std::uint8_t> legacy(v.run);
  std::vector<std::uint8_t> f;
  VecWriter w(f);
  ASSERT_TRUE(w.write_all(kVorbIdent).ok());
  ASSERT_TRUE(write_u8(w, 0).ok());
  ASSERT_TRUE(write_hash(w, v.object.info.vorb_hash).ok());
  ASSERT_TRUE(write_u32(w, 3).ok());
  std::vector<std::uint32_t> boundaries = v.object.info.chunk_boundary_offsets;
  // One past the run is the smallest violation, since this footer starts at run.size(). The
  // offsets stay in increasing order, so only the bound can refuse them.
  boundaries[2] = static_cast<std::uint32_t>(v.run.size() + 1);
  ASSERT_TRUE(write_u32s(w, boundaries).ok());
  for (const auto& h : v.object.info.chunk_hashes) ASSERT_TRUE(write_hash(w, h).ok());
  ASSERT_TRUE(w.write_all(std::vector<std::uint8_t>(16)).ok());
  legacy.insert(legacy.end(), f.begin(), f.end());
  std::uint8_t lb[4];
  store_u32(lb, static_cast<std::uint32_t>(f.size()));
  legacy.insert(legacy.end(), lb, lb + 4);
  auto read = read_vorb(legacy);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().to_string(),
            "Malformed data: Vorb Invalid: chunk boundary offsets beyond the chunk data.");
}

// No chunks is not a failure for the builder or the reader: the footer is 92 + 40 * 0 = 92 bytes,
// or 96 with its length. Only validate_vorb_object_info refuses it, so code that needs at least
// one chunk must call that.
TEST(VorbFooterTest, EmptyInputGivesAnEmptyFooter) {
  std::vector<std::uint8_t> out;
  auto obj = reconstruct_vorb_with_footer(out, {});
  ASSERT_TRUE(obj.ok());
  EXPECT_EQ(obj->info_length, 92u);
  EXPECT_EQ(out.size(), 96u);
  EXPECT_TRUE(obj->info.vorb_hash.is_zero());
  EXPECT_EQ(obj->info, VorbObjectInfoV1());
  auto valid = VorbObject::validate_vorb_object_info(obj->info);
  ASSERT_FALSE(valid.ok());
  EXPECT_EQ(valid.error().to_string(),
            "Malformed data: Invalid VorbObjectInfo, no chunks in VorbObject.");
  auto read = read_vorb(out);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->info.num_chunks, 0u);
}

// The patch gets the whole object and may resize it. The footer argument is the start before
// patching, and n lets a row reach the sections whose position depends on the chunk count.
struct Corruption {
  const char* name;
  std::function<void(std::vector<std::uint8_t>&, std::size_t footer, std::uint32_t n)> patch;
  const char* error;
};

TEST(VorbFooterTest, CorruptedFootersAreRefusedWithTheirTexts) {
  const std::uint32_t n = 3;
  // Positions from the footer start f: ident 0, version 7, vorb hash 8, hash section 40 (version
  // 47, count 48, hashes 52), boundary section 52 + 32n (version 59 + 32n, count 60 + 32n, offsets
  // from 64 + 32n), third count 64 + 40n, the two section offsets 68 + 40n and 72 + 40n, then 16
  // reserved bytes. For n = 3 the boundary section is at 148 and the footer is 212 bytes long.
  const Corruption cases[] = {
      {"ident", [](auto& b, std::size_t f, std::uint32_t) { b[f] = 'X'; },
       "Malformed data: Vorb Invalid Ident"},
      {"version 2", [](auto& b, std::size_t f, std::uint32_t) { b[f + 7] = 2; },
       "Malformed data: Vorb Invalid Format Version"},
      {"hash ident", [](auto& b, std::size_t f, std::uint32_t) { b[f + 40] = 'X'; },
       "Malformed data: Vorb Invalid Ident for Hash Metadata Section"},
      {"hash version", [](auto& b, std::size_t f, std::uint32_t) { b[f + 47] = 1; },
       "Malformed data: Vorb Invalid Format Version for Hash Metadata Section"},
      {"boundary ident", [](auto& b, std::size_t f, std::uint32_t n) { b[f + 52 + 32 * n] = 'X'; },
       "Malformed data: Vorb Invalid Ident for Boundary Metadata Section"},
      {"boundary version", [](auto& b, std::size_t f, std::uint32_t n) { b[f + 59 + 32 * n] = 0; },
       "Malformed data: Vorb Invalid Format Version for Boundaries Metadata Section"},
      {"second count", [](auto& b, std::size_t f, std::uint32_t n) { b[f + 60 + 32 * n] = 2; },
       "Malformed data: Vorb Invalid: inconsistent num_chunks between hashes and boundaries "
       "section."},
      {"third count", [](auto& b, std::size_t f, std::uint32_t n) { b[f + 64 + 40 * n] = 4; },
       "Malformed data: Vorb Invalid: inconsistent num_chunks between metadata and hashes "
       "section."},
      {"hashes offset", [](auto& b, std::size_t f, std::uint32_t n) { b[f + 68 + 40 * n] += 1; },
       "Malformed data: Vorb Invalid: incorrect hashes_section_offset_from_end."},
      {"boundary offset", [](auto& b, std::size_t f, std::uint32_t n) { b[f + 72 + 40 * n] += 1; },
       "Malformed data: Vorb Invalid: incorrect boundary_section_offset_from_end."},
      {"length one more",
       [](auto& b, std::size_t, std::uint32_t) {
         // The footer now seems to start one byte early, so the ident check meets the last byte of
         // chunk data first.
         store_u32(b.data() + b.size() - 4, load_u32(b.data() + b.size() - 4) + 1);
       },
       "Malformed data: Vorb Invalid Ident"},
      {"stray byte counted",
       [](auto& b, std::size_t, std::uint32_t) {
         // The stray byte takes the place of the length, which moves 1 further.
         std::uint8_t lb[4];
         // Must be read before the erase below removes it. 212 becomes 213 while the object also
         // grows by one, so the computed footer start does not move and the sections still parse;
         // only the number of bytes read falls short of the stated length.
         store_u32(lb, load_u32(b.data() + b.size() - 4) + 1);
         b.erase(b.end() - 4, b.end());
         b.push_back(0xEE);
         b.insert(b.end(), lb, lb + 4);
       },
       "Malformed data: Vorb Info Format Error"},
      {"length beyond the start",
       [](auto& b, std::size_t, std::uint32_t) { store_u32(b.data() + b.size() - 4, 0xFFFFFF00u); },
       "I/O error: invalid seek to a negative or overflowing position"},
      {"three bytes", [](auto& b, std::size_t, std::uint32_t) { b.resize(3); },
       "I/O error: invalid seek to a negative or overflowing position"},
      {"count beyond the data",
       [](auto& b, std::size_t f, std::uint32_t) { store_u32(b.data() + f + 48, 0xFFFFFFFFu); },
       "I/O error: failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = build_vorb(n);
    auto bytes = v.bytes;
    c.patch(bytes, footer_start(v), n);
    // Created after the build and the patch, to keep their allocations out of the measurement.
    // Where the probe is not available, the error texts are still checked and only the size limit
    // is skipped.
    std::optional<test_support::AllocationProbe> probe;
    if (test_support::AllocationProbe::available()) probe.emplace();
    auto read = read_vorb(bytes);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().to_string(), c.error);
    // Counts from the footer never size more than 1,152 entries in advance.
    if (probe) {
      // The limit is 36,864 bytes, or 1,152 hashes of 32 bytes. The last row claims 4,294,967,295
      // hashes, which would ask for about 137 GB if the count were believed.
      EXPECT_LE(probe->largest(), 1152u * 32);
    }
  }
}

TEST(VorbFooterTest, LegacyLayoutReads) {
  // Version 0: ident, 0, hash, n, n boundary offsets, n hashes, 16 reserved.
  auto v = build_vorb(2);
  const auto& info = v.object.info;
  std::vector<std::uint8_t> legacy(v.run);
  std::vector<std::uint8_t> f;
  VecWriter w(f);
  ASSERT_TRUE(w.write_all(kVorbIdent).ok());
  ASSERT_TRUE(write_u8(w, 0).ok());
  ASSERT_TRUE(write_hash(w, info.vorb_hash).ok());
  ASSERT_TRUE(write_u32(w, 2).ok());
  ASSERT_TRUE(write_u32s(w, info.chunk_boundary_offsets).ok());
  for (const auto& h : info.chunk_hashes) ASSERT_TRUE(write_hash(w, h).ok());
  ASSERT_TRUE(w.write_all(std::vector<std::uint8_t>(16)).ok());
  // 60 is 7 + 1 + 32 + 4 + 16 for ident, version, hash, count and reserved bytes; each chunk adds
  // a 4-byte offset and a 32-byte hash. The lists carry no counts of their own.
  ASSERT_EQ(f.size(), 60u + 36 * 2);
  legacy.insert(legacy.end(), f.begin(), f.end());
  std::uint8_t lb[4];
  store_u32(lb, static_cast<std::uint32_t>(f.size()));
  legacy.insert(legacy.end(), lb, lb + 4);

  auto read = read_vorb(legacy);
  ASSERT_TRUE(read.ok()) << read.error().to_string();
  // The reader turns the old layout into the current structure. A boundary_version of 0 goes with
  // the missing unpacked offsets.
  EXPECT_EQ(read->info.version, 1);
  EXPECT_EQ(read->info.boundary_version, 0);
  EXPECT_EQ(read->info.chunk_hashes, info.chunk_hashes);
  EXPECT_EQ(read->info.chunk_boundary_offsets, info.chunk_boundary_offsets);
  EXPECT_TRUE(read->info.unpacked_chunk_offsets.empty());
  // Computed as if the sections of version 1 were there without unpacked offsets: the boundary
  // section takes 12 + 4 * 2 bytes and 28 bytes follow it, giving 48; the hash section adds 12 +
  // 32 * 2, giving 124.
  EXPECT_EQ(read->info.hashes_section_offset_from_end, 52u + 72);
  EXPECT_EQ(read->info.boundary_section_offset_from_end, 48u);
  EXPECT_TRUE(VorbObject::validate_vorb_object_info(read->info).ok());
  EXPECT_TRUE(read->get_byte_offset(0, 2).ok());
  // The old layout stores no uncompressed lengths, so this query must fail even though the info is
  // valid and byte ranges work.
  auto len = read->uncompressed_chunk_length(0);
  ASSERT_FALSE(len.ok());
  EXPECT_TRUE(len.error().is<CoreError::InvalidArguments>());
}

TEST(VorbObjectTest, RangeQueries) {
  auto v = build_vorb(4);
  const auto& obj = v.object;
  const auto& b = obj.info.chunk_boundary_offsets;
  EXPECT_EQ(*obj.get_byte_offset(0, 4), (std::pair<std::uint32_t, std::uint32_t>(0, b[3])));
  // Chunk ranges are half-open. Chunks 1 and 2 start where chunk 0 ends, at b[0], and stop at
  // b[2]; a range from chunk 0 starts at 0 because no entry precedes it.
  EXPECT_EQ(*obj.get_byte_offset(1, 3), (std::pair<std::uint32_t, std::uint32_t>(b[0], b[2])));
  for (auto [first, end] : {std::pair(2u, 2u), std::pair(3u, 2u), std::pair(0u, 5u)}) {
    auto r = obj.get_byte_offset(first, end);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "Invalid arguments");
  }
  // An empty range is fine here, unlike in get_byte_offset, which refuses 2 to 2. Reversed ranges
  // and ends past the last chunk fail in both.
  EXPECT_TRUE(obj.chunk_hash_sizes(2, 2)->empty());
  EXPECT_FALSE(obj.chunk_hash_sizes(3, 2).ok());
  EXPECT_FALSE(obj.chunk_hash_sizes(0, 5).ok());
  EXPECT_EQ(*obj.uncompressed_chunk_length(3), v.chunks[3].size());
  EXPECT_FALSE(obj.uncompressed_chunk_length(4).ok());
}

TEST(VorbObjectTest, ValidationOrder) {
  auto v = build_vorb(2);
  auto info = v.object.info;
  info.chunk_hashes.pop_back();
  // One hash is missing while num_chunks is still 2. The range 0 to 1 asked for below is valid in
  // itself, so the error has to come from validating the info.
  VorbObject broken{info, 0};
  auto r = broken.get_byte_offset(0, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(
      r.error().to_string(),
      "Malformed data: Invalid VorbObjectInfo, num chunks not matching boundaries or hashes.");
  info = v.object.info;
  info.vorb_hash = DataHash();
  auto missing = VorbObject::validate_vorb_object_info(info);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(),
            "Malformed data: Invalid VorbObjectInfo, Missing vorb_hash.");
}

TEST(VorbFooterTest, SerializeChecksListLengths) {
  auto info = build_vorb(2).object.info;
  struct Case {
    std::function<void(VorbObjectInfoV1&)> patch;
    const char* error;
  } cases[] = {
      {[](auto& i) { i.chunk_hashes.pop_back(); },
       "Malformed data: Chunk hash vector not correct length on serialization. (1, expected 2)"},
      {[](auto& i) { i.chunk_boundary_offsets.push_back(9); },
       "Malformed data: Chunk boundary offset vector not correct length on serialization. (3, "
       "expected 2)"},
      {[](auto& i) { i.unpacked_chunk_offsets.clear(); },
       "Malformed data: Unpacked chunk offset vector not correct length on serialization. (0, "
       "expected 2)"},
  };
  // num_chunks stays 2 while one list becomes shorter, longer or empty. Serializing has to refuse
  // each, since the reader takes list lengths from the count and would misplace all that follows.
  for (const auto& c : cases) {
    auto bad = info;
    c.patch(bad);
    std::vector<std::uint8_t> out;
    VecWriter w(out);
    auto r = bad.serialize(w);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), c.error);
  }
}

TEST(VorbReconstructTest, FailuresKeepTheCopiedChunks) {
  auto first = build_vorb(1).run;
  struct Case {
    const char* name;
    std::vector<std::uint8_t> tail;
    const char* error;
  } cases[] = {
      {"partial header", {0, 0, 0}, "I/O error: failed to fill whole buffer"},
      {"short payload",
       {0, 10, 0, 0, 0, 10, 0, 0, 1, 2, 3},
       "Malformed data: Failed to read chunk data: failed to fill whole buffer"},
      {"auto",
       {0, 2, 0, 0, 99, 2, 0, 0, 1, 2},
       "Malformed data: Failed to decompress chunk: Malformed data: Cannot decompress with Auto "
       "scheme"},
      {"bad header",
       {1, 2, 0, 0, 0, 2, 0, 0, 1, 2},
       "Malformed data: chunk header version too high at 1, current version is 0"},
  };
  // A tail is a broken second chunk: version, 3-byte stored length, scheme, 3-byte uncompressed
  // length, payload. Three leftover bytes count as a cut header and not as the end of the input,
  // and the short payload promises 10 bytes but has 3.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto input = first;
    input.insert(input.end(), c.tail.begin(), c.tail.end());
    std::vector<std::uint8_t> out;
    auto r = reconstruct_vorb_with_footer(out, input);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), c.error);
    // The output holds the good first chunk, with nothing of the broken one and no footer. A
    // caller must therefore not take a non-empty output for success.
    EXPECT_EQ(out, first);
  }
  // A broken LZ4 payload is reported with the decoder's text.
  std::vector<std::uint8_t> garbage = {0, 4, 0, 0, 1, 4, 0, 0, 9, 9, 9, 9};
  std::vector<std::uint8_t> out;
  auto r = reconstruct_vorb_with_footer(out, garbage);
  ASSERT_FALSE(r.ok());
  // rfind with position 0 matches only at the start, so this is a prefix test; the decoder's own
  // wording after it is left open.
  EXPECT_EQ(
      r.error().to_string().rfind("Malformed data: Failed to decompress chunk: I/O error: ", 0),
      0u);
}

}  // namespace
}  // namespace vek::core
