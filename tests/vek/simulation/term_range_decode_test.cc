// Decoding the chunks of stored byte ranges, fetched a piece at a time: chunks that lie inside
// one piece and chunks that straddle two decode alike for every compression scheme, into a
// fresh or a recycled buffer; a bad chunk, a cut range or a failed fetch ends the decode with
// the same error on every path.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "vek/core/byte_grouping.h"
#include "vek/core/chunk_reader.h"
#include "vek/core/compression.h"
#include "vek/core/serialization_utils.h"
#include "vek/simulation/backend_support.h"

namespace vek::simulation {
namespace {

using api::ClientError;

// Bytes that compress about as well as model weights: 32-bit values with noisy low bytes.
std::vector<std::uint8_t> term_weights(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> out(n);
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t i = 0; i < n; ++i) {
    if (i % 4 == 0) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
    }
    const std::uint8_t high[] = {0, 0, static_cast<std::uint8_t>(0x3c + ((x >> 16) & 1)), 0xbe};
    out[i] = i % 4 < 2 ? static_cast<std::uint8_t>(x >> (8 * (i % 4))) : high[i % 4];
  }
  return out;
}

struct StoredTermChunks {
  std::vector<std::uint8_t> bytes;              // the stored chunks, headers included
  std::vector<std::uint64_t> starts;            // where each chunk starts in `bytes`
  std::vector<std::vector<std::uint8_t>> data;  // each chunk's decoded bytes
};

// Chunks of odd sizes, about 1.8 MB in all (about 1 MB compressed), so that the fetch pieces cut
// through payloads and headers alike while most payloads still lie inside one piece.
StoredTermChunks stored_term_chunks(core::CompressionScheme scheme) {
  StoredTermChunks stored;
  for (std::uint32_t i = 0; i < 24; ++i) {
    std::vector<std::uint8_t> data =
        term_weights(i % 5 == 4 ? 131072 : 40000 + (7919 * i) % 90000, i);
    stored.starts.push_back(stored.bytes.size());
    EXPECT_TRUE(core::write_chunk(scheme, data, stored.bytes).ok());
    stored.data.push_back(std::move(data));
  }
  stored.starts.push_back(stored.bytes.size());
  return stored;
}

// Serves the stored bytes; fails the fetch that reaches byte `fail_at` when it is set.
RangeFetch term_fetch_from(const std::vector<std::uint8_t>& bytes,
                           std::optional<std::uint64_t> fail_at = std::nullopt) {
  return [&bytes, fail_at](const api::HttpRange& range,
                           std::span<std::uint8_t> out) -> api::ClientResult<void> {
    if (fail_at && range.start <= *fail_at && *fail_at <= range.end) {
      return common::err(ClientError::other("store went away"));
    }
    if (range.end >= bytes.size() || out.size() != range.end - range.start + 1) {
      return common::err(ClientError::other("fetch out of the stored bytes"));
    }
    std::memcpy(out.data(), bytes.data() + range.start, out.size());
    return {};
  };
}

TEST(TermRangeDecodeTest, ChunksInsideAndAcrossFetchPiecesDecodeAlike) {
  api::BufferPool pool;
  for (core::CompressionScheme scheme :
       {core::CompressionScheme::kNone, core::CompressionScheme::kLZ4,
        core::CompressionScheme::kByteGrouping4LZ4}) {
    const StoredTermChunks stored = stored_term_chunks(scheme);
    const RangeFetch fetch = term_fetch_from(stored.bytes);
    // Chunks 3..23, then 0..2.
    const std::vector<api::HttpRange> ranges = {{stored.starts[3], stored.starts[24] - 1},
                                                {0, stored.starts[3] - 1}};
    std::vector<std::uint8_t> want;
    std::vector<std::uint32_t> offsets = {0};
    for (std::size_t i :
         {3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 0, 1, 2}) {
      want.insert(want.end(), stored.data[i].begin(), stored.data[i].end());
      offsets.push_back(static_cast<std::uint32_t>(want.size()));
    }
    // Unknown size (the buffer grows), a known one (reserved once), and the same again so that
    // the pool's recycled buffers, holding the earlier bytes, are filled.
    for (std::optional<std::uint64_t> expected :
         {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(want.size()),
          std::optional<std::uint64_t>(want.size()), std::optional<std::uint64_t>()}) {
      SCOPED_TRACE(std::string(core::compression_scheme_name(scheme)) +
                   (expected ? ", size known" : ", size unknown"));
      auto term = decode_term_ranges(ranges, fetch, pool, expected);
      ASSERT_TRUE(term.ok()) << term.error().to_string();
      ASSERT_EQ(term->term.data.size(), want.size());
      EXPECT_TRUE(std::equal(want.begin(), want.end(), term->term.data.data()));
      EXPECT_EQ(term->term.chunk_offsets, offsets);
      EXPECT_EQ(term->total, stored.bytes.size());
    }
  }
}

TEST(TermRangeDecodeTest, FailuresEndTheDecodeAlikeOnEveryPath) {
  const StoredTermChunks lz4 = stored_term_chunks(core::CompressionScheme::kLZ4);
  // The chunk whose payload straddles the first fetch piece's end; chunk 2 lies inside it.
  constexpr std::uint64_t kPiece = 512 * 1024;
  std::size_t straddling = 0;
  while (lz4.starts[straddling + 1] <= kPiece) ++straddling;
  ASSERT_LT(lz4.starts[straddling] + core::kChunkHeaderSize, kPiece);
  ASSERT_LT(lz4.starts[3], kPiece);
  ASSERT_GT(lz4.bytes.size(), 2 * kPiece);
  // The same chunks with one chunk's header promising one byte more than its frame holds.
  auto mislabelled = [&lz4](std::size_t index) {
    StoredTermChunks bad = lz4;
    std::uint8_t* header = bad.bytes.data() + bad.starts[index];
    const std::uint64_t word = core::load_u64(header);
    const std::uint64_t ulen = word >> 40;
    core::store_u64(header, (word & ((std::uint64_t{1} << 40) - 1)) | ((ulen + 1) << 40));
    return bad;
  };
  const StoredTermChunks inside = mislabelled(2);
  const StoredTermChunks across = mislabelled(straddling);
  const std::string mismatch =
      "chunk is corrupted, uncompressed bytes len doesn't agree with chunk header";
  struct Case {
    const char* name;
    const StoredTermChunks* stored;
    api::HttpRange range;
    std::optional<std::uint64_t> fail_at;
    std::string error;
  };
  const Case cases[] = {
      {"frame shorter than its header, inside a piece",
       &inside,
       {0, inside.starts[24] - 1},
       std::nullopt,
       mismatch},
      {"frame shorter than its header, across pieces",
       &across,
       {0, across.starts[24] - 1},
       std::nullopt,
       mismatch},
      {"range ends one byte inside a payload",
       &lz4,
       {0, lz4.starts[straddling + 1] - 2},
       std::nullopt,
       "failed to fill whole buffer"},
      {"range ends inside a payload within the first piece",
       &lz4,
       {0, lz4.starts[3] - 2},
       std::nullopt,
       "failed to fill whole buffer"},
      {"second piece cannot be fetched",
       &lz4,
       {0, lz4.starts[24] - 1},
       kPiece + 1,
       "store went away"},
  };
  api::BufferPool pool;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RangeFetch fetch = term_fetch_from(c.stored->bytes, c.fail_at);
    auto term = decode_term_ranges({c.range}, fetch, pool, std::nullopt);
    ASSERT_FALSE(term.ok());
    EXPECT_NE(term.error().to_string().find(c.error), std::string::npos)
        << term.error().to_string();
  }
}

}  // namespace
}  // namespace vek::simulation
