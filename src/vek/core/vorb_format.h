// The vorb footer and the vorb object.
//
// A stored vorb is its chunks (chunk_format.h), then the footer info, then the footer info's
// length L as a 4-byte little-endian integer. Footer info, version 1 (n chunks, L = 92 + 40n):
//   "VEKBLOB" 1 | vorb hash (32) | "VBLBHSH" 0 | n (4) | n chunk hashes (32 each)
//   | "VBLBBND" 1 | n (4) | n boundary offsets (4 each) | n unpacked offsets (4 each)
//   | n (4) | hashes_section_offset_from_end (4) | boundary_section_offset_from_end (4)
//   | reserved (16)
// Boundary offset i is the end of chunk i in the stored bytes (headers included), unpacked
// offset i its end in the uncompressed data; the two section offsets measure from each section
// ident to the end of the footer info. The older version 0 (L = 60 + 36n) is read only:
//   "VEKBLOB" 0 | vorb hash | n | n boundary offsets | n hashes | reserved (16)
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "vek/core/core_error.h"
#include "vek/core/data_hash.h"
#include "vek/core/io.h"

namespace vek::core {

inline constexpr std::array<std::uint8_t, 7> kVorbIdent = {'V', 'E', 'K', 'B', 'L', 'O', 'B'};
inline constexpr std::array<std::uint8_t, 7> kVorbHashesIdent = {'V', 'B', 'L', 'B', 'H', 'S', 'H'};
inline constexpr std::array<std::uint8_t, 7> kVorbBoundaryIdent = {'V', 'B', 'L', 'B',
                                                                   'B', 'N', 'D'};
inline constexpr std::uint8_t kVorbFooterVersion = 1;
inline constexpr std::uint8_t kVorbHashesSectionVersion = 0;
inline constexpr std::uint8_t kVorbBoundarySectionVersion = 1;

struct VorbObjectInfoV1 {
  std::array<std::uint8_t, 7> ident = kVorbIdent;
  std::uint8_t version = kVorbFooterVersion;
  DataHash vorb_hash;
  std::array<std::uint8_t, 7> hashes_ident = kVorbHashesIdent;
  std::uint8_t hashes_version = kVorbHashesSectionVersion;
  std::uint32_t num_chunks = 0;
  std::vector<DataHash> chunk_hashes;
  std::array<std::uint8_t, 7> boundary_ident = kVorbBoundaryIdent;
  std::uint8_t boundary_version = kVorbBoundarySectionVersion;
  std::vector<std::uint32_t> chunk_boundary_offsets;
  std::vector<std::uint32_t> unpacked_chunk_offsets;
  std::uint32_t hashes_section_offset_from_end = 52;
  std::uint32_t boundary_section_offset_from_end = 40;
  std::array<std::uint8_t, 16> reserved{};

  bool operator==(const VorbObjectInfoV1&) const = default;

  // Writes the version-1 layout from the fields as they are (the section offsets are not
  // recomputed); a list whose length differs from num_chunks fails with MalformedData.
  // Returns the bytes written, L.
  CoreResult<std::size_t> serialize(ByteWriter& w) const;
};

struct VorbObject {
  VorbObjectInfoV1 info;
  std::uint32_t info_length = 0;  // L

  // Reads the footer from the end of a whole vorb (the chunks are not read). Lists are filled
  // as their entries arrive, with at most 1,152 entries reserved in advance. A chunk boundary
  // offset past the start of the footer is refused.
  static CoreResult<VorbObject> deserialize(SeekableReader& reader);

  // MalformedData for no chunks, list lengths that differ from num_chunks, or no vorb hash.
  static CoreResult<void> validate_vorb_object_info(const VorbObjectInfoV1& info);

  // The stored byte range [start, end) of chunks [first, end), headers included; needs
  // first < end <= num_chunks.
  CoreResult<std::pair<std::uint32_t, std::uint32_t>> get_byte_offset(std::uint32_t first,
                                                                      std::uint32_t end) const;
  // The uncompressed length of chunk i (only a version-1 footer has unpacked offsets).
  CoreResult<std::uint32_t> uncompressed_chunk_length(std::uint32_t i) const;
  // (hash, uncompressed length) of chunks [first, end); needs first <= end <= num_chunks.
  CoreResult<std::vector<std::pair<DataHash, std::uint32_t>>> chunk_hash_sizes(
      std::uint32_t first, std::uint32_t end) const;
};

// Walks a run of chunks (optionally followed by an old footer, which is dropped), copies them to
// `out` and appends a fresh footer naming the vorb by the Merkle aggregation of its chunk
// hashes. On a failure `out` keeps the chunks copied so far and no footer.
CoreResult<VorbObject> reconstruct_vorb_with_footer(std::vector<std::uint8_t>& out,
                                                    std::span<const std::uint8_t> input);

}  // namespace vek::core
