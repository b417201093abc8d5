// Small vorbs, file records and shards for the simulated backends' tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "vek/core/chunk_format.h"
#include "vek/core/data_hash.h"
#include "vek/core/shard_records.h"
#include "vek/core/vorb_format.h"

namespace vek::simulation::testing {

// Keeps the plain data next to both stored forms, so tests can compare decoded output without
// decoding anything themselves. The hash comes from the footer and means something only once
// make_vorb has filled that in.
struct TestVorb {
  std::vector<std::vector<std::uint8_t>> chunks;  // uncompressed data of each chunk
  std::vector<std::uint8_t> bytes;                // chunks then footer
  std::vector<std::uint8_t> chunk_bytes;          // chunks only (no footer)
  core::VorbObject footer;
  core::DataHash hash() const { return footer.info.vorb_hash; }
  // Uncompressed bytes of chunks [first, last).
  std::vector<std::uint8_t> data(std::uint32_t first, std::uint32_t last) const {
    std::vector<std::uint8_t> out;
    // The bounds are not checked: last must not exceed the number of chunks.
    for (std::uint32_t i = first; i < last; ++i) {
      out.insert(out.end(), chunks[i].begin(), chunks[i].end());
    }
    return out;
  }
};

// A vorb of uncompressed chunks with the given lengths; `salt` varies the contents.
inline TestVorb make_vorb(const std::vector<std::uint32_t>& lengths, std::uint8_t salt = 0) {
  TestVorb v;
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    std::vector<std::uint8_t> data(lengths[i]);
    for (std::size_t k = 0; k < data.size(); ++k) {
      // Values wrap at 256. With salt 0, chunk 1 begins 8, 39, 70, while chunk 0 begins 1, 32, 63.
      data[k] = static_cast<std::uint8_t>(k * 31 + i * 7 + salt * 13 + 1);
    }
    std::uint8_t header[core::kChunkHeaderSize];
    core::VorbChunkHeader(core::CompressionScheme::kNone, lengths[i], lengths[i]).to_bytes(header);
    v.chunk_bytes.insert(v.chunk_bytes.end(), header, header + core::kChunkHeaderSize);
    v.chunk_bytes.insert(v.chunk_bytes.end(), data.begin(), data.end());
    // The move must come after the copy into chunk_bytes, since it empties data.
    v.chunks.push_back(std::move(data));
  }
  auto footer = core::reconstruct_vorb_with_footer(v.bytes, v.chunk_bytes);
  // ASSERT_TRUE would not compile in a function that returns a value, so a failure is recorded and
  // the footer stays default.
  EXPECT_TRUE(footer.ok());
  if (footer.ok()) v.footer = *footer;
  return v;
}

inline core::FileDataSequenceEntry segment(const TestVorb& v, std::uint32_t first,
                                           std::uint32_t last) {
  std::uint32_t bytes = 0;
  // The byte count covers uncompressed data only, without chunk headers.
  for (std::uint32_t i = first; i < last; ++i) bytes += static_cast<std::uint32_t>(v.chunks[i].size());
  return core::FileDataSequenceEntry{v.hash(), 0, bytes, first, last};
}

inline core::MDBFileInfo make_file(const core::DataHash& file_hash,
                                   std::vector<core::FileDataSequenceEntry> segments) {
  core::MDBFileInfo f;
  f.header.file_hash = file_hash;
  // The count is taken before the move below, which would leave segments without its entries.
  f.header.num_entries = static_cast<std::uint32_t>(segments.size());
  f.segments = std::move(segments);
  return f;
}

// Four consecutive words, so hash_of(1) holds 1, 2, 3, 4 and different arguments give different
// hashes.
inline core::DataHash hash_of(std::uint64_t n) { return core::DataHash({n, n + 1, n + 2, n + 3}); }

}  // namespace vek::simulation::testing
