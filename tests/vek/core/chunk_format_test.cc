/*
 * Encodes runs of chunks, through write_chunk or by hand with deliberately wrong headers, and
 * decodes them from slices, block streams and copying readers. A chunk is an 8-byte header
 * followed by its payload, and a run is chunks back to back with no count in front. A good run
 * must give back the chunks' bytes plus one offset more than there are chunks, whichever path the
 * bytes take. Refusals are mostly compared by exact error text, so rewording a message breaks
 * tests here. The stream and writer doubles steer the decoders into their separate paths and
 * record what was delivered before a failure.
 */
#include "vek/core/chunk_format.h"

#include <gtest/gtest.h>
#include <lz4frame.h>

#include <functional>
#include <limits>

#include "support/allocation_probe.h"
#include "vek/core/byte_grouping.h"
#include "vek/core/chunk_reader.h"
#include "vek/core/compression.h"
#include "vek/core/serialization_utils.h"
#include "vek_core_test_util.h"

namespace vek::core {
namespace {

using testing::noise;
using testing::patterned;

// Packs the version into bits 0 to 7, the compressed length into 8 to 31, the scheme into 32 to 39
// and the uncompressed length into 40 to 63. For example (0, 0x1234, 2, 0xFFFFFF) gives
// 0xFFFFFF0200123400. Nothing is masked, so a compressed length of 2^24 or more would spill into
// the scheme. Lengths and schemes are not checked either, which lets tests build headers that the
// parser must refuse.
std::uint64_t header_word(std::uint8_t version, std::uint32_t clen, std::uint8_t scheme,
                          std::uint32_t ulen) {
  return std::uint64_t{version} | (std::uint64_t{clen} << 8) | (std::uint64_t{scheme} << 32) |
         (std::uint64_t{ulen} << 40);
}

std::vector<std::uint8_t> header_bytes(std::uint64_t word) {
  std::vector<std::uint8_t> b(8);
  store_u64(b.data(), word);
  return b;
}

std::vector<std::uint8_t> encode_run(const std::vector<std::vector<std::uint8_t>>& chunks,
                                     CompressionScheme scheme) {
  std::vector<std::uint8_t> out;
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and do not
  // compile in a function that returns one.
  for (const auto& c : chunks) EXPECT_TRUE(write_chunk(scheme, c, out).ok());
  return out;
}

// Feeds fixed-size blocks (or scripted sizes), optionally failing at the end.
class ScriptedStream final : public ByteBlockStream {
 public:
  // The stream keeps only a view of the data, so the run passed in must outlive it.
  ScriptedStream(std::span<const std::uint8_t> data, std::size_t block)
      : data_(data), block_(block) {}
  // With an error set, each call after the last byte returns that error instead of the empty
  // optional that marks a normal end.
  ScriptedStream(std::span<const std::uint8_t> data, std::size_t block, IoError fail_at_end)
      : data_(data), block_(block), fail_(std::move(fail_at_end)) {}
  // The end is tested before the call is counted, so only calls with data left can yield an empty
  // block. With 16 bytes in blocks of 3, four calls give 12 bytes, the fifth gives an empty block,
  // then come 3 bytes, 1 byte and the end. Decoders must tell an empty block from a missing one.
  IoResult<std::optional<std::vector<std::uint8_t>>> next() override {
    if (pos_ >= data_.size()) {
      if (fail_) return common::err(*fail_);
      return std::optional<std::vector<std::uint8_t>>();
    }
    // An empty block now and then must not end the stream.
    if (++calls_ % 5 == 0) return std::optional(std::vector<std::uint8_t>());
    std::size_t n = std::min(block_, data_.size() - pos_);
    std::vector<std::uint8_t> b(data_.begin() + pos_, data_.begin() + pos_ + n);
    pos_ += n;
    return std::optional(std::move(b));
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t block_;
  std::optional<IoError> fail_;
  std::size_t pos_ = 0;
  std::size_t calls_ = 0;
};

TEST(ChunkHeaderTest, FieldsAndMasking) {
  VorbChunkHeader h(CompressionScheme::kByteGrouping4LZ4, 0x1234, 0x0FFFFFF);
  EXPECT_EQ(h.version(), 0);
  EXPECT_EQ(h.get_compressed_length(), 0x1234u);
  EXPECT_EQ(h.get_uncompressed_length(), 0xFFFFFFu);
  EXPECT_EQ(*h.get_compression_scheme(), CompressionScheme::kByteGrouping4LZ4);
  EXPECT_EQ(h.as_u64(), header_word(0, 0x1234, 2, 0xFFFFFF));
  // Each length keeps its low 24 bits: 0x1000005 becomes 5 and 0x2000007 becomes 7. Without the
  // mask the extra bit of the compressed length would change the scheme byte beside it.
  VorbChunkHeader masked(CompressionScheme::kNone, 0x1000005, 0x2000007);
  EXPECT_EQ(masked.get_compressed_length(), 5u);
  EXPECT_EQ(masked.get_uncompressed_length(), 7u);
  // The round trip uses lengths within the parser's limits. The constructor takes 0xFFFFFF as
  // above, but parse_chunk_header refuses an uncompressed length over 131072.
  VorbChunkHeader valid(CompressionScheme::kLZ4, 300, 1000);
  std::uint8_t b[8];
  valid.to_bytes(b);
  EXPECT_EQ(parse_chunk_header(b)->as_u64(), valid.as_u64());
}

// The second case has both a version that is too high and an unknown scheme, and the scheme is
// what gets reported, so that check must come first. Each length limit is inclusive: 262144 and
// 131072 pass together, and one more in either field fails. Scheme 99 is accepted here although no
// payload can be decoded with it, and two zero lengths are valid.
TEST(ChunkHeaderTest, ParseChecksInOrder) {
  struct Case {
    std::uint64_t word;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {header_word(1, 10, 0, 10),
       "Malformed data: chunk header version too high at 1, current version is 0"},
      {header_word(3, 10, 7, 10), "Malformed data: cannot convert value 7 to CompressionScheme"},
      {header_word(0, 10, 255, 10),
       "Malformed data: cannot convert value 255 to CompressionScheme"},
      {header_word(0, 262144, 1, 131072), nullptr},
      {header_word(0, 262145, 1, 10),
       "Malformed data: chunk header compressed length too large at 262145, maximum: 262144"},
      {header_word(0, 10, 1, 131073),
       "Malformed data: chunk header uncompressed length too large at 131073, maximum: 131072"},
      {header_word(0, 10, 99, 10), nullptr},
      {header_word(0, 0, 0, 0), nullptr},
  };
  for (const auto& c : cases) {
    auto r = parse_chunk_header(c.word);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.ok()) << r.error().to_string();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
}

// The marker is the first seven bytes; the eighth varies here to show that it plays no part. It
// has an error type of its own, which lets a caller tell the footer that follows the chunks from a
// damaged header.
TEST(ChunkHeaderTest, FooterMarkerEndsTheChunks) {
  for (int last : {0, 1, 0x7F, 0xFF}) {
    std::uint8_t b[8] = {'V', 'E', 'K', 'B', 'L', 'O', 'B', static_cast<std::uint8_t>(last)};
    auto r = parse_chunk_header(b);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is<CoreError::ChunkHeaderParse>());
    EXPECT_EQ(r.error().to_string(), "Chunk header parse error");
  }
}

TEST(ChunkSizesTest, StableSizesAndPreallocation) {
  // The stable range includes 16384 and excludes 122880, which is 8192 below the largest chunk
  // size.
  EXPECT_FALSE(is_stable_chunk_size(16383));
  EXPECT_TRUE(is_stable_chunk_size(16384));
  EXPECT_TRUE(is_stable_chunk_size(122879));
  EXPECT_FALSE(is_stable_chunk_size(122880));
  // The count to reserve is the requested one capped at 1152, so a huge claimed count such as
  // 5000000 cannot force a huge allocation up front.
  EXPECT_EQ(prealloc_num_chunks(10), 10u);
  EXPECT_EQ(prealloc_num_chunks(1152), 1152u);
  EXPECT_EQ(prealloc_num_chunks(5000000), 1152u);
  EXPECT_EQ(MAX_CHUNK_SIZE, 131072u);
  EXPECT_EQ(VORB_BLOCK_SIZE, 67108864u);
}

TEST(ByteGroupingTest, RegroupInvertsGroupingForEveryLength) {
  // Lengths 0 to 37 cover every remainder modulo 4, on which the group sizes depend, as well as
  // lengths below 4, where some groups are empty.
  for (std::size_t n = 0; n <= 37; ++n) {
    auto data = noise(n, n);
    std::vector<std::uint8_t> grouped;
    bg4_split(data, grouped);
    ASSERT_EQ(grouped.size(), n);
    EXPECT_EQ(bg4_regroup_together(grouped), data) << n;
    // Into a span: exactly its bytes are written, none past it.
    std::vector<std::uint8_t> into(n + 3, 0xA5);
    bg4_regroup_into(grouped, std::span<std::uint8_t>(into).first(n));
    EXPECT_EQ(std::vector<std::uint8_t>(into.begin(), into.begin() + n), data) << n;
    // The three bytes after the span must still hold the 0xA5 they were filled with.
    EXPECT_EQ(std::vector<std::uint8_t>(into.begin() + n, into.end()),
              std::vector<std::uint8_t>(3, 0xA5))
        << n;
  }
  // Five bytes: groups of 2, 1, 1, 1 holding bytes (0, 4), 1, 2, 3.
  std::vector<std::uint8_t> five = {10, 11, 12, 13, 14};
  std::vector<std::uint8_t> grouped;
  bg4_split(five, grouped);
  EXPECT_EQ(grouped, (std::vector<std::uint8_t>{10, 14, 11, 12, 13}));
}

class ChunkSchemeTest : public ::testing::TestWithParam<CompressionScheme> {};

TEST_P(ChunkSchemeTest, RunsRoundTrip) {
  // An empty chunk comes first and one of the maximum size last. The expected offsets are 0, 0, 1,
  // 6, 1006, 5105 and 136177: chunk i lies between entries i and i + 1, so an empty chunk repeats
  // an offset.
  std::vector<std::vector<std::uint8_t>> chunks = {
      {}, patterned(1), patterned(5, 2), patterned(1000, 3), noise(4099, 4), patterned(131072, 5)};
  auto run = encode_run(chunks, GetParam());
  SliceReader reader(run);
  auto decoded = deserialize_chunks(reader);
  ASSERT_TRUE(decoded.ok()) << decoded.error().to_string();
  std::vector<std::uint8_t> all;
  std::vector<std::uint32_t> offsets = {0};
  for (const auto& c : chunks) {
    all.insert(all.end(), c.begin(), c.end());
    offsets.push_back(static_cast<std::uint32_t>(all.size()));
  }
  EXPECT_EQ(decoded->data, all);
  EXPECT_EQ(decoded->chunk_offsets, offsets);

  // Blocks of 1 and 7 bytes are shorter than the 8-byte header, so headers have to be pieced
  // together. Blocks of 4096 split the large payloads, and 1 MiB holds the whole run at once.
  for (std::size_t block : {1, 7, 4096, 1 << 20}) {
    ScriptedStream stream(run, block);
    std::vector<std::uint8_t> out;
    VecWriter w(out);
    auto streamed = deserialize_chunks_to_writer_from_stream(stream, w);
    ASSERT_TRUE(streamed.ok()) << streamed.error().to_string();
    EXPECT_EQ(out, all);
    EXPECT_EQ(streamed->chunk_offsets, offsets);
    // Consumed bytes are counted in encoded form, headers included, not as decoded output.
    EXPECT_EQ(streamed->bytes_consumed, run.size());
  }
}

// kAuto can take part in a round trip because the writer resolves it to a concrete scheme before
// storing it. The generated names become part of the test names, so gtest needs them unique and
// limited to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Schemes, ChunkSchemeTest,
                         ::testing::Values(CompressionScheme::kNone, CompressionScheme::kLZ4,
                                           CompressionScheme::kByteGrouping4LZ4,
                                           CompressionScheme::kAuto),
                         [](const auto& info) {
                           return std::string(compression_scheme_name(info.param));
                         });

TEST(ChunkWriterTest, AutoPicksLz4OnlyWhenSmaller) {
  std::vector<std::uint8_t> out;
  auto compressible =
      write_chunk(CompressionScheme::kAuto, std::vector<std::uint8_t>(5000, 'a'), out);
  // The returned header names the scheme that was really used, not the one asked for. Noise does
  // not shrink under LZ4, so it is stored as it is.
  EXPECT_EQ(*compressible->get_compression_scheme(), CompressionScheme::kLZ4);
  auto random = write_chunk(CompressionScheme::kAuto, noise(5000), out);
  EXPECT_EQ(*random->get_compression_scheme(), CompressionScheme::kNone);
  // One byte over the maximum chunk size is an argument error even for the scheme that does not
  // compress.
  auto too_big = write_chunk(CompressionScheme::kNone, std::vector<std::uint8_t>(131073), out);
  ASSERT_FALSE(too_big.ok());
  EXPECT_TRUE(too_big.error().is<CoreError::InvalidArguments>());
}

TEST(ChunkDecodeTest, SliceDecoders) {
  std::vector<std::uint8_t> scratch;
  auto payload = patterned(64);
  auto none = decompress_from_slice(CompressionScheme::kNone, payload, scratch);
  ASSERT_TRUE(none.ok());
  // The result points into the payload itself, so the payload must live as long as the result is
  // used.
  EXPECT_EQ(none->data(), payload.data());  // no copy
  // The header parser lets the Auto scheme through, which leaves this refusal to the decoding
  // step.
  auto aut = decompress_from_slice(CompressionScheme::kAuto, payload, scratch);
  ASSERT_FALSE(aut.ok());
  EXPECT_EQ(aut.error().to_string(), "Malformed data: Cannot decompress with Auto scheme");

  std::vector<std::uint8_t> garbage = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  auto bad = lz4_decompress_from_slice(garbage);
  ASSERT_FALSE(bad.ok());
  // A failure inside the LZ4 decoder surfaces as an I/O error, not as malformed data.
  EXPECT_TRUE(bad.error().is<CoreError::Io>());

  // Two frames back to back decode as their concatenation.
  std::vector<std::uint8_t> two;
  ASSERT_TRUE(write_chunk(CompressionScheme::kLZ4, patterned(300, 1), two).ok());
  ASSERT_TRUE(write_chunk(CompressionScheme::kLZ4, patterned(200, 2), two).ok());
  std::vector<std::uint8_t> frames;
  // The shift binds tighter than the mask, so this drops the version byte and keeps the 24 bits of
  // the compressed length.
  std::size_t first_len = load_u64(two.data()) >> 8 & 0xFFFFFF;
  frames.insert(frames.end(), two.begin() + 8, two.begin() + 8 + first_len);
  // The second header occupies the 8 bytes from 8 + first_len on. Skipping to 16 + first_len
  // leaves two bare frames with nothing between them.
  frames.insert(frames.end(), two.begin() + 16 + first_len, two.end());
  auto joined = lz4_decompress_from_slice(frames);
  ASSERT_TRUE(joined.ok()) << joined.error().to_string();
  auto want = patterned(300, 1);
  auto second = patterned(200, 2);
  want.insert(want.end(), second.begin(), second.end());
  EXPECT_EQ(*joined, want);
}

// The first argument is taken by value, so the caller's vector stays unchanged and can be reused
// in several cases.
std::vector<std::uint8_t> concat(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(ChunkDecodeTest, RefusedRuns) {
  auto good = encode_run({patterned(100)}, CompressionScheme::kLZ4);
  // Dropping the header leaves a frame of 100 decoded bytes, which the cases below put under
  // headers claiming 101 and 99.
  std::vector<std::uint8_t> lz4_payload(good.begin() + 8, good.end());
  // Input may end only between chunks: three stray bytes after a good chunk are a cut header and
  // therefore an error. With 49 bytes stored, 48 claimed and 48 sent, the missing byte must be
  // noticed even though the decoded length would match.
  struct Case {
    const char* name;
    std::vector<std::uint8_t> input;
    const char* error;
  } cases[] = {
      {"inside header", concat(good, {0, 1, 2}), "I/O error: failed to fill whole buffer"},
      {"footer marker", concat(good, testing::bytes_of("VEKBLOB\x01rest")),
       "Chunk header parse error"},
      {"short none payload", concat(header_bytes(header_word(0, 10, 0, 10)), patterned(4)),
       "I/O error: failed to fill whole buffer"},
      // What arrived matches the uncompressed length, but the payload is one byte short.
      {"payload one byte short", concat(header_bytes(header_word(0, 49, 0, 48)), patterned(48)),
       "I/O error: failed to fill whole buffer"},
      {"none lengths differ", concat(header_bytes(header_word(0, 4, 0, 5)), patterned(4)),
       "Malformed data: chunk is corrupted, uncompressed bytes len doesn't agree with chunk "
       "header"},
      {"lz4 length below header",
       concat(header_bytes(header_word(0, static_cast<std::uint32_t>(lz4_payload.size()), 1, 101)),
              lz4_payload),
       "Malformed data: chunk is corrupted, uncompressed bytes len doesn't agree with chunk "
       "header"},
      {"lz4 length above header",
       concat(header_bytes(header_word(0, static_cast<std::uint32_t>(lz4_payload.size()), 1, 99)),
              lz4_payload),
       "Malformed data: chunk is corrupted, uncompressed bytes len doesn't agree with chunk "
       "header"},
      {"auto", concat(header_bytes(header_word(0, 4, 99, 4)), patterned(4)),
       "Malformed data: Cannot decompress with Auto scheme"},
      {"bad scheme", header_bytes(header_word(0, 4, 3, 4)),
       "Malformed data: cannot convert value 3 to CompressionScheme"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SliceReader r(c.input);
    auto decoded = deserialize_chunks(r);
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.error().to_string(), c.error);

    // Blocks of 3 bytes split every header, and the error must still read the same as for the
    // whole slice.
    ScriptedStream stream(c.input, 3);
    std::vector<std::uint8_t> out;
    VecWriter w(out);
    auto streamed = deserialize_chunks_to_writer_from_stream(stream, w);
    ASSERT_FALSE(streamed.ok());
    EXPECT_EQ(streamed.error().to_string(), c.error);
  }
  // Both decoders accept an empty input.
  SliceReader empty(std::span<const std::uint8_t>{});
  auto none = deserialize_chunks(empty);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->data.empty());
  // No chunks is a success, and the offsets still hold their leading 0.
  EXPECT_EQ(none->chunk_offsets, std::vector<std::uint32_t>{0});
}

TEST(ChunkDecodeTest, StreamKeepsWhatWasWrittenAndPassesErrorsOn) {
  auto run = encode_run({patterned(100, 1), patterned(50, 2)}, CompressionScheme::kLZ4);
  // Three bytes are missing from the second payload. The first chunk has already reached the
  // writer by the time this is noticed, so after a failure the caller holds a partial output.
  auto cut = std::vector<std::uint8_t>(run.begin(), run.end() - 3);
  ScriptedStream stream(cut, 16);
  std::vector<std::uint8_t> out;
  VecWriter w(out);
  auto r = deserialize_chunks_to_writer_from_stream(stream, w);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "I/O error: failed to fill whole buffer");
  EXPECT_EQ(out, patterned(100, 1));

  // All of the run arrives before the error does. The error falls exactly between chunks, where a
  // plain end would be accepted, so the decoder must not take it for the end of the run.
  ScriptedStream failing(run, 16, IoError{IoErrorKind::kOther, "connection reset"});
  std::vector<std::uint8_t> out2;
  VecWriter w2(out2);
  auto f = deserialize_chunks_to_writer_from_stream(failing, w2);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().to_string(), "I/O error: connection reset");
}

TEST(ChunkDecodeTest, ExpandingFrameIsCutAtTheHeaderLength) {
  // A frame of 16 MiB of zeros (a few dozen KiB compressed) under a header that promises 16
  // bytes: decoding stops right past 16 bytes instead of expanding it all.
  std::vector<std::uint8_t> zeros(16u << 20);
  LZ4F_preferences_t prefs = LZ4F_INIT_PREFERENCES;
  std::vector<std::uint8_t> frame(LZ4F_compressFrameBound(zeros.size(), &prefs));
  std::size_t n =
      LZ4F_compressFrame(frame.data(), frame.size(), zeros.data(), zeros.size(), &prefs);
  ASSERT_FALSE(LZ4F_isError(n));
  // A longer frame would be refused by the header's limit on the compressed length, and the
  // expansion would never be tried.
  ASSERT_LT(n, 262144u);
  frame.resize(n);
  zeros = {};
  auto run = concat(header_bytes(header_word(0, static_cast<std::uint32_t>(n), 1, 16)), frame);

  // The probe starts only after the 16 MiB input has been built, so that buffer does not count.
  // Where probing is unavailable the errors are still checked and only the size bound is skipped.
  std::optional<test_support::AllocationProbe> probe;
  if (test_support::AllocationProbe::available()) probe.emplace();
  SliceReader r(run);
  auto decoded = deserialize_chunks(r);
  ASSERT_FALSE(decoded.ok());
  EXPECT_EQ(
      decoded.error().to_string(),
      "Malformed data: chunk is corrupted, uncompressed bytes len doesn't agree with chunk header");
  ScriptedStream stream(run, 1000);
  std::vector<std::uint8_t> out;
  VecWriter w(out);
  EXPECT_FALSE(deserialize_chunks_to_writer_from_stream(stream, w).ok());
  // The frame decoder's own window (64 KiB blocks) is all that is allocated.
  if (probe) {
    // The bound of 1 MiB leaves room for the decoder's buffers yet lies far below the 16 MiB a
    // full expansion would need.
    EXPECT_LT(probe->largest(), 1u << 20);
  }
}

TEST(ChunkSegmentTest, JoiningEqualsOneRun) {
  // The two runs use different schemes and still join into one valid run, since each chunk names
  // its scheme in its own header.
  auto a = encode_run({patterned(10, 1), patterned(20, 2)}, CompressionScheme::kLZ4);
  auto b =
      encode_run({patterned(30, 3), patterned(0, 4), patterned(5, 5)}, CompressionScheme::kNone);
  auto both = concat(a, b);
  SliceReader ra(a), rb(b), rboth(both);
  auto da = deserialize_chunks(ra);
  auto db = deserialize_chunks(rb);
  auto dboth = deserialize_chunks(rboth);
  ASSERT_TRUE(da.ok() && db.ok() && dboth.ok());

  std::vector<std::uint8_t> data;
  std::vector<std::uint32_t> offsets;
  // Joining to empty vectors must bring in the leading 0. The second join drops the segment's own
  // 0 and adds 30 to the rest, so 0, 30, 30, 35 contributes 60, 60, 65.
  ASSERT_TRUE(append_chunk_segment(data, offsets, da->data, da->chunk_offsets).ok());
  ASSERT_TRUE(append_chunk_segment(data, offsets, db->data, db->chunk_offsets).ok());
  EXPECT_EQ(data, dboth->data);
  EXPECT_EQ(offsets, dboth->chunk_offsets);
  EXPECT_EQ(offsets, (std::vector<std::uint32_t>{0, 10, 30, 60, 60, 65}));
}

// Chunk offsets are 32-bit: a join whose shifted offsets would pass 2^32 - 1 wraps to small
// numbers that name the wrong bytes. It is refused and the accumulation stays as it was.
TEST(ChunkSegmentTest, OffsetsPastFourGibAreRefused) {
  constexpr std::uint32_t kTop = std::numeric_limits<std::uint32_t>::max();
  struct Case {
    const char* name;
    std::vector<std::uint32_t> segment_offsets;
    bool fits;
  };
  // The accumulation already holds 100 bytes, so 100 is added to each offset. kTop - 100 lands
  // exactly on kTop, kTop - 99 would wrap to 0, and kTop - 50 would wrap to 49.
  const Case cases[] = {
      {"ends at the last addressable byte", {0, 5, kTop - 100}, true},
      {"one past it", {0, 5, kTop - 99}, false},
      {"far past it", {0, kTop - 50}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> data(100, 7);
    std::vector<std::uint32_t> offsets{0, 100};
    // Ten bytes stand in for almost 4 GiB. The overflow is judged from the offsets, so the test
    // needs no large buffer.
    const std::vector<std::uint8_t> segment(10, 9);
    auto joined = append_chunk_segment(data, offsets, segment, c.segment_offsets);
    if (c.fits) {
      ASSERT_TRUE(joined.ok()) << joined.error().to_string();
      EXPECT_EQ(offsets.back(), kTop);
      continue;
    }
    ASSERT_FALSE(joined.ok());
    EXPECT_EQ(joined.error().to_string(), std::string("Malformed data: ") + kChunkOffsetsOverflow);
    // Both vectors keep their old contents, so the overflow has to be found before either one
    // grows.
    EXPECT_EQ(data.size(), 100u);
    EXPECT_EQ(offsets, (std::vector<std::uint32_t>{0, 100}));
  }
}

// Repeats one encoded chunk `count` times, one block per chunk.
class RepeatedChunkStream final : public ByteBlockStream {
 public:
  RepeatedChunkStream(std::vector<std::uint8_t> chunk, std::size_t count)
      : chunk_(std::move(chunk)), left_(count) {}
  IoResult<std::optional<std::vector<std::uint8_t>>> next() override {
    if (left_ == 0) return std::optional<std::vector<std::uint8_t>>();
    --left_;
    // Returns a copy, because the same chunk is needed for the next call.
    return std::optional(chunk_);
  }

 private:
  std::vector<std::uint8_t> chunk_;
  std::size_t left_;
};

class DiscardingWriter final : public ByteWriter {
 public:
  IoResult<void> write_all(std::span<const std::uint8_t> bytes) override {
    written += bytes.size();
    return {};
  }
  // Counted in 64 bits, so the total can pass 4 GiB without wrapping.
  std::uint64_t written = 0;
};

// A stream whose chunks decode to more than 4 GiB (a server that claims such a term) would
// make the 32-bit running total wrap; the decoder refuses the chunk that would pass it. Nothing
// is held: the chunks compress well and the writer discards what it gets.
TEST(ChunkDecodeTest, StreamPastFourGibIsRefused) {
  std::vector<std::uint8_t> chunk;
  ASSERT_TRUE(
      write_chunk(CompressionScheme::kLZ4, std::vector<std::uint8_t>(MAX_CHUNK_SIZE), chunk).ok());
  // 2^32 / 131072 is 32768, less one is 32767. That many chunks decode to 2^32 - 131072 bytes, and
  // one more would make the end offset exactly 2^32, which 32 bits cannot hold.
  const std::uint64_t fitting = (std::uint64_t{1} << 32) / MAX_CHUNK_SIZE - 1;
  // Two chunks beyond the fitting count: the first must be refused, and the second shows that the
  // decoder stops with input still left.
  RepeatedChunkStream stream(chunk, fitting + 2);
  DiscardingWriter writer;
  auto decoded = deserialize_chunks_to_writer_from_stream(stream, writer);
  ASSERT_FALSE(decoded.ok());
  EXPECT_EQ(decoded.error().to_string(), std::string("Malformed data: ") + kChunkOffsetsOverflow);
  // The refused chunk contributes nothing, so the overflow check has to come before its bytes are
  // written.
  EXPECT_EQ(writer.written, fitting * MAX_CHUNK_SIZE);
}

// The LZ4 frame of `data` alone, without a chunk header.
std::vector<std::uint8_t> lz4_frame_of(const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> chunk;
  EXPECT_TRUE(write_chunk(CompressionScheme::kLZ4, data, chunk).ok());
  return std::vector<std::uint8_t>(chunk.begin() + kChunkHeaderSize, chunk.end());
}

// Decoding into a fixed span gives what the appending form gives with the span's size as its
// limit: the same count (one past the span for a frame that holds more), the same bytes, the
// same errors; nothing is written past the span.
TEST(Lz4IntoSpanTest, AgreesWithTheAppendingFormAndStaysInsideTheSpan) {
  const auto frame = lz4_frame_of(patterned(100000, 3));
  const auto two_frames = concat(lz4_frame_of(patterned(300, 1)), lz4_frame_of(patterned(200, 2)));
  // The end mark of an LZ4 frame is 4 bytes long. Without it all the data can be decoded, but the
  // frame is incomplete.
  const std::vector<std::uint8_t> no_end_mark(frame.begin(), frame.end() - 4);
  const std::vector<std::uint8_t> cut_in_block(frame.begin(), frame.begin() + frame.size() / 2);
  const std::vector<std::uint8_t> garbage = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  struct Case {
    const char* name;
    // Points at the vectors declared in this test, which have to stay alive and unchanged while
    // the cases run.
    const std::vector<std::uint8_t>* payload;
    std::size_t out_size;
  };
  const std::vector<std::uint8_t> none;
  const Case cases[] = {
      {"exact", &frame, 100000},
      {"span one short", &frame, 99999},
      {"span far short", &frame, 10},
      {"span empty", &frame, 0},
      {"span one long", &frame, 100001},
      {"two frames exact", &two_frames, 500},
      {"two frames, span ends inside the second", &two_frames, 400},
      {"two frames, span ends between them", &two_frames, 300},
      {"end mark missing", &no_end_mark, 100000},
      {"end mark missing, span short", &no_end_mark, 99999},
      {"cut inside a block", &cut_in_block, 100000},
      {"not a frame", &garbage, 100},
      {"empty payload", &none, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> appended;
    // The appending form serves as the reference: the other form must match its success or
    // failure, its count and its bytes for the same limit.
    auto appending = lz4_decompress_into(*c.payload, appended, c.out_size);

    constexpr std::size_t kMarked = 64;
    std::vector<std::uint8_t> area(c.out_size + kMarked, 0x5A);
    auto into = lz4_decompress_into(*c.payload, std::span<std::uint8_t>(area).first(c.out_size));
    // Checked before looking at the result, so a decode that fails must also leave the 64 bytes
    // behind the span alone.
    EXPECT_EQ(std::vector<std::uint8_t>(area.begin() + c.out_size, area.end()),
              std::vector<std::uint8_t>(kMarked, 0x5A));
    ASSERT_EQ(into.ok(), appending.ok());
    if (!into.ok()) {
      EXPECT_EQ(into.error(), appending.error());
      continue;
    }
    EXPECT_EQ(*into, appended.size());
    // The count may exceed what the span holds: a span of 10 reports 11 while only 10 bytes were
    // stored, so the comparison stops at the smaller of the two.
    const std::size_t shown = std::min(*into, c.out_size);
    EXPECT_EQ(std::vector<std::uint8_t>(area.begin(), area.begin() + shown),
              std::vector<std::uint8_t>(appended.begin(), appended.begin() + shown));
  }
}

// Each thread decodes with one context of its own. A decode that stops inside a frame (an
// output that is full, a frame cut short, bytes that are no frame) leaves nothing behind for the
// next one: a frame without a content size, such as an empty chunk's, decodes after it, in
// either form, and so does a whole run of chunks.
TEST(Lz4IntoSpanTest, ADecodeStoppedInsideAFrameLeavesNothingForTheNext) {
  const auto frame = lz4_frame_of(patterned(100000, 3));
  const std::vector<std::uint8_t> cut_in_block(frame.begin(), frame.begin() + frame.size() / 2);
  const std::vector<std::uint8_t> garbage = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  const auto empty_frame = lz4_frame_of({});
  // An empty chunk still has a frame with a header and an end mark, so decoding it really runs the
  // decoder.
  ASSERT_FALSE(empty_frame.empty());
  struct Case {
    const char* name;
    std::function<void()> stop;
  };
  const Case cases[] = {
      {"appending, limit reached",
       [&] {
         std::vector<std::uint8_t> out;
         EXPECT_TRUE(lz4_decompress_into(frame, out, 10).ok());
         // A limit of 10 leaves 11 bytes. The extra one tells the caller that the frame holds
         // more, and the call still counts as a success.
         EXPECT_EQ(out.size(), 11u);
       }},
      {"into a span that is full",
       [&] {
         std::vector<std::uint8_t> out(99999);
         auto n = lz4_decompress_into(frame, std::span<std::uint8_t>(out));
         // A failed ASSERT leaves only this lambda; the loop that called it carries on.
         ASSERT_TRUE(n.ok());
         EXPECT_EQ(*n, 100000u);
       }},
      {"a frame cut inside a block",
       [&] {
         std::vector<std::uint8_t> out;
         EXPECT_FALSE(lz4_decompress_into(cut_in_block, out, 100000).ok());
       }},
      {"bytes that are no frame",
       [&] {
         std::vector<std::uint8_t> out;
         EXPECT_FALSE(lz4_decompress_into(garbage, out, 100).ok());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.stop();
    std::vector<std::uint8_t> appended;
    auto appending = lz4_decompress_into(empty_frame, appended, 100);
    ASSERT_TRUE(appending.ok()) << appending.error().to_string();
    EXPECT_TRUE(appended.empty());

    // The stop is repeated because the empty frame was just decoded to its end, which may have
    // cleared what the first stop left behind.
    c.stop();
    std::vector<std::uint8_t> area(100);
    auto into = lz4_decompress_into(empty_frame, std::span<std::uint8_t>(area));
    ASSERT_TRUE(into.ok()) << into.error().to_string();
    EXPECT_EQ(*into, 0u);

    c.stop();
    // The empty chunk comes first so that its frame is the one decoded right after the stop.
    const std::vector<std::vector<std::uint8_t>> chunks = {{}, patterned(1), patterned(1000, 3)};
    auto run = encode_run(chunks, CompressionScheme::kLZ4);
    SliceReader reader(run);
    auto decoded = deserialize_chunks(reader);
    ASSERT_TRUE(decoded.ok()) << decoded.error().to_string();
  }
}

// A reader that only reads: it shows no bytes in place, so payloads are always copied.
class CopyOnlyChunkReader final : public ByteReader {
 public:
  explicit CopyOnlyChunkReader(std::span<const std::uint8_t> data) : inner_(data) {}
  // Only reading is passed on to the inner SliceReader, whose ability to show bytes in place stays
  // hidden from the decoder.
  IoResult<std::size_t> read(std::span<std::uint8_t> out) override { return inner_.read(out); }

 private:
  SliceReader inner_;
};

// Offers room (or, when told, none) in a buffer of its own whose bytes past the room are
// marked, so that a decoder writing past the room shows; what is committed joins `written`.
class RoomCheckingWriter final : public ByteWriter {
 public:
  explicit RoomCheckingWriter(bool offers_room) : offers_room_(offers_room) {}
  IoResult<void> write_all(std::span<const std::uint8_t> bytes) override {
    written.insert(written.end(), bytes.begin(), bytes.end());
    ++plain_writes;
    return {};
  }
  // The decoder asks for room, fills it and then commits what it used. An empty span means that no
  // room is offered, and the bytes have to come through write_all instead. Room that is never
  // committed leaves no trace in the output, since the next request overwrites it.
  std::span<std::uint8_t> room(std::size_t n) override {
    if (!offers_room_) return {};
    // Must run before the refill below, which would wipe out any sign of a write past the previous
    // room.
    check_marks();
    area_.assign(n + kMarked, kMark);
    offered_ = n;
    return std::span<std::uint8_t>(area_.data(), n);
  }
  void commit(std::size_t n) override {
    EXPECT_LE(n, offered_);
    check_marks();
    // A failed EXPECT does not stop the method, so the min keeps this copy within the room even
    // when too much is committed.
    written.insert(written.end(), area_.begin(), area_.begin() + std::min(n, offered_));
    ++commits;
  }
  // Every mark past the rooms offered so far is intact.
  void check_marks() {
    // Before the first room the area is empty and the loop does nothing. It stops at the first
    // damaged mark so that one overrun gives one failure, reported as a distance from the end of
    // the room.
    for (std::size_t i = offered_; i < area_.size(); ++i) {
      if (area_[i] != kMark) {
        ADD_FAILURE() << "written past the room at " << i - offered_;
        break;
      }
    }
  }

  std::vector<std::uint8_t> written;
  std::size_t commits = 0;
  std::size_t plain_writes = 0;

 private:
  static constexpr std::size_t kMarked = 64;
  static constexpr std::uint8_t kMark = 0xC3;
  bool offers_room_;
  std::vector<std::uint8_t> area_;
  std::size_t offered_ = 0;
};

// One way of feeding a run to the writer decoder: in place throughout, copied throughout, or a
// stream of blocks, whose payloads are shown in place when they lie inside one block and copied
// across blocks.
struct ChunkFeed {
  const char* name;
  std::size_t block;  // 0: a reader over the whole run
  // Read only when block is 0; for the block feeds it has no effect.
  bool shows_in_place;
};

// Blocks of 1 byte split every header, and 48 KiB blocks cannot hold the larger uncompressed
// payloads. The last size, 4 MiB, takes in the whole run, so every payload lies within one block.
const ChunkFeed kChunkFeeds[] = {
    {"slice, in place", 0, true},
    {"slice, copied", 0, false},
    {"blocks of 1", 1, false},
    {"blocks of 5000", 5000, false},
    {"blocks of 48 KiB", 48 * 1024, false},
    {"one block", 1 << 22, false},
};

// The reader or stream lives only for this call, while the writer belongs to the caller and can be
// inspected afterwards, even when decoding fails.
CoreResult<StreamedChunks> decode_with_feed(const ChunkFeed& feed,
                                            std::span<const std::uint8_t> run, ByteWriter& writer) {
  if (feed.block > 0) {
    ScriptedStream stream(run, feed.block);
    return deserialize_chunks_to_writer_from_stream(stream, writer);
  }
  if (feed.shows_in_place) {
    SliceReader reader(run);
    return deserialize_chunks_to_writer(reader, writer);
  }
  CopyOnlyChunkReader reader(run);
  return deserialize_chunks_to_writer(reader, writer);
}

// Chunk sizes that go up and down (a chunk after a longer one reuses scratch that held more),
// are not all multiples of 4, and include a whole chunk of the largest size.
std::vector<std::vector<std::uint8_t>> varied_chunks() {
  return {patterned(70000, 1), patterned(5, 2),      {},
          noise(4099, 3),      patterned(131072, 4), patterned(1, 5),
          noise(60001, 6),     patterned(77777, 7),  patterned(3, 8)};
}

// Every scheme, every feed, a writer with room and one without: the bytes and offsets are those
// of the chunks themselves. A writer that offers room gets every non-empty chunk through it.
TEST(ChunkDecodePathsTest, EveryFeedAndWriterGivesTheSameBytes) {
  const auto chunks = varied_chunks();
  std::vector<std::uint8_t> all;
  std::vector<std::uint32_t> offsets = {0};
  // Eight of the nine chunks have bytes. The empty one repeats an offset (70005 appears twice) but
  // must not cause a commit.
  std::size_t non_empty = 0;
  for (const auto& c : chunks) {
    all.insert(all.end(), c.begin(), c.end());
    offsets.push_back(static_cast<std::uint32_t>(all.size()));
    non_empty += c.empty() ? 0 : 1;
  }
  for (CompressionScheme scheme :
       {CompressionScheme::kNone, CompressionScheme::kLZ4, CompressionScheme::kByteGrouping4LZ4}) {
    const auto run = encode_run(chunks, scheme);
    SliceReader whole(run);
    auto vector_decoded = deserialize_chunks(whole);
    ASSERT_TRUE(vector_decoded.ok()) << vector_decoded.error().to_string();
    EXPECT_EQ(vector_decoded->data, all);
    EXPECT_EQ(vector_decoded->chunk_offsets, offsets);
    for (const ChunkFeed& feed : kChunkFeeds) {
      for (bool offers_room : {true, false}) {
        SCOPED_TRACE(std::string(compression_scheme_name(scheme)) + ", " + feed.name +
                     (offers_room ? ", room" : ", no room"));
        RoomCheckingWriter writer(offers_room);
        auto decoded = decode_with_feed(feed, run, writer);
        ASSERT_TRUE(decoded.ok()) << decoded.error().to_string();
        // Commit has checked the marks already; this catches a write that comes after the last
        // commit.
        writer.check_marks();
        EXPECT_EQ(writer.written, all);
        EXPECT_EQ(decoded->chunk_offsets, offsets);
        EXPECT_EQ(decoded->bytes_consumed, run.size());
        // Exactly one commit per non-empty chunk: a decoder that fell back to write_all despite
        // having room, or committed a chunk in pieces, would fail here.
        EXPECT_EQ(writer.commits, offers_room ? non_empty : 0u);
      }
    }
  }
}

// A bad chunk after a good one: the same error whichever way the payload arrives and whether
// the writer offers room or not, and the writer holds the good chunk's bytes only; room given
// to the bad chunk is neither committed nor written past.
TEST(ChunkDecodePathsTest, BadChunkAfterAGoodOneFailsAlikeOnEveryPath) {
  const auto good_data = patterned(20000, 1);
  const auto good = encode_run({good_data}, CompressionScheme::kLZ4);
  // 70001 is 4 * 17500 + 1, so the byte groups have unequal lengths.
  const auto data = patterned(70001, 2);
  const auto frame = lz4_frame_of(data);
  std::vector<std::uint8_t> grouped;
  bg4_split(data, grouped);
  // A payload of scheme 2 is the LZ4 frame of the grouped bytes. It is built by hand here so that
  // it can be cut short or put under a false header.
  const auto grouped_frame = lz4_frame_of(grouped);
  // A small frame that decodes to 1 MiB of zeros.
  const std::vector<std::uint8_t> zeros(1 << 20);
  LZ4F_preferences_t prefs = LZ4F_INIT_PREFERENCES;
  std::vector<std::uint8_t> zeros_frame(LZ4F_compressFrameBound(zeros.size(), &prefs));
  const std::size_t zeros_frame_size = LZ4F_compressFrame(zeros_frame.data(), zeros_frame.size(),
                                                          zeros.data(), zeros.size(), &prefs);
  ASSERT_FALSE(LZ4F_isError(zeros_frame_size));
  zeros_frame.resize(zeros_frame_size);
  // The header's compressed length always equals the stored argument, and the payload is cut to
  // match. A shortened frame therefore arrives in full as far as the header says, and the failure
  // must come from the LZ4 decoder and not from the end of input.
  auto chunk = [](std::uint8_t scheme, std::uint32_t ulen, const std::vector<std::uint8_t>& p,
                  std::size_t stored) {
    std::vector<std::uint8_t> payload(p.begin(), p.begin() + std::min(stored, p.size()));
    return concat(header_bytes(header_word(0, static_cast<std::uint32_t>(stored), scheme, ulen)),
                  payload);
  };
  const std::uint32_t n = static_cast<std::uint32_t>(data.size());
  const std::string mismatch =
      "Malformed data: chunk is corrupted, uncompressed bytes len doesn't agree with chunk header";
  const std::string eof = "I/O error: failed to fill whole buffer";
  // The run ends one byte before the payload does.
  auto truncated = chunk(1, n, frame, frame.size());
  // Removing a byte after the header was written leaves a header that promises one byte more than
  // the run has, which must read as an early end of input.
  truncated.pop_back();
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bad;
    std::string error;
  };
  // The frames hold 70001 bytes under headers that claim 70000 or 70002, or 1 MiB under a claim of
  // 16. In the last case all 3999 stored bytes arrive but the header claims 4000 uncompressed, so
  // it is a length mismatch and not an early end.
  const Case cases[] = {
      {"lz4 frame one byte longer than the header", chunk(1, n - 1, frame, frame.size()), mismatch},
      {"lz4 frame one byte shorter than the header", chunk(1, n + 1, frame, frame.size()),
       mismatch},
      {"lz4 frame far longer than the header", chunk(1, 16, zeros_frame, zeros_frame.size()),
       mismatch},
      {"bg4 frame one byte longer than the header",
       chunk(2, n - 1, grouped_frame, grouped_frame.size()), mismatch},
      {"bg4 frame one byte shorter than the header",
       chunk(2, n + 1, grouped_frame, grouped_frame.size()), mismatch},
      {"lz4 frame without its end mark", chunk(1, n, frame, frame.size() - 4),
       "I/O error: incomplete LZ4 frame"},
      {"bg4 frame cut inside a block", chunk(2, n, grouped_frame, grouped_frame.size() / 2),
       "I/O error: incomplete LZ4 frame"},
      {"not a frame", chunk(1, n, patterned(100), 100), "I/O error: ERROR_frameType_unknown"},
      {"truncated lz4 payload", truncated, eof},
      {"truncated none payload",
       concat(header_bytes(header_word(0, 5000, 0, 5000)), patterned(4999)), eof},
      {"none payload of another length", chunk(0, 4000, patterned(3999), 3999), mismatch},
  };
  for (const Case& c : cases) {
    const auto run = concat(good, c.bad);
    for (const ChunkFeed& feed : kChunkFeeds) {
      for (bool offers_room : {true, false}) {
        SCOPED_TRACE(std::string(c.name) + ", " + feed.name +
                     (offers_room ? ", room" : ", no room"));
        RoomCheckingWriter writer(offers_room);
        auto decoded = decode_with_feed(feed, run, writer);
        ASSERT_FALSE(decoded.ok());
        EXPECT_EQ(decoded.error().to_string(), c.error);
        writer.check_marks();
        // A length mismatch may show only after the bad chunk has been decoded, so its bytes must
        // be held back from write_all and commit until the check has passed.
        EXPECT_EQ(writer.written, good_data);
      }
    }
    // The form that collects into vectors must report the same error as the writer form, though it
    // returns no partial data to compare.
    SliceReader whole(run);
    auto vector_decoded = deserialize_chunks(whole);
    ASSERT_FALSE(vector_decoded.ok()) << c.name;
    EXPECT_EQ(vector_decoded.error().to_string(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace vek::core
