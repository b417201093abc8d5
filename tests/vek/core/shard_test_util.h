// Builders of shard records for the shard tests.
#pragma once

#include <cstdint>
#include <vector>

#include "vek/core/shard_records.h"
#include "vek_core_test_util.h"

namespace vek::core::testing {

// A vorb record of n chunks of 1000 bytes each, chunk hashes derived from seed.
inline MDBVorbInfo make_vorb(std::uint64_t seed, std::uint32_t n, std::uint32_t on_disk = 777) {
  MDBVorbInfo v;
  v.header.vorb_hash = hash_of(seed, 0x5000 + seed, seed * 3);
  v.header.num_entries = n;
  v.header.num_bytes_in_vorb = 1000 * n;
  v.header.num_bytes_on_disk = on_disk;
  for (std::uint32_t i = 0; i < n; ++i) {
    VorbChunkSequenceEntry c;
    c.chunk_hash = hash_of(seed * 1000 + i + 1, 4 * i + 1, seed);
    c.chunk_byte_range_start = 1000 * i;
    c.unpacked_segment_bytes = 1000;
    v.chunks.push_back(c);
  }
  return v;
}

// A file record with one segment per given vorb (chunks [start, start + 1) of it).
inline MDBFileInfo make_file(std::uint64_t seed, const std::vector<DataHash>& vorbs,
                             std::uint32_t start = 0, bool verification = false,
                             bool metadata = false) {
  MDBFileInfo f;
  f.header.file_hash = hash_of(seed, 0x9000 + seed, 77);
  f.header.num_entries = static_cast<std::uint32_t>(vorbs.size());
  for (const auto& v : vorbs) {
    FileDataSequenceEntry s;
    s.vorb_hash = v;
    s.unpacked_segment_bytes = 1000;
    s.chunk_index_start = start;
    s.chunk_index_end = start + 1;
    f.segments.push_back(s);
    if (verification) {
      FileVerificationEntry e;
      e.verification_hash = hash_of(seed + 500, 3);
      f.verification.push_back(e);
    }
  }
  if (verification) f.header.file_flags |= kFileFlagWithVerification;
  if (metadata) {
    f.header.file_flags |= kFileFlagWithMetadataExt;
    FileMetadataExtension m;
    m.extension_data.fill(static_cast<std::uint8_t>(seed));
    f.metadata_ext = m;
  }
  return f;
}

}  // namespace vek::core::testing
