// Shard file layout.
//
//   header (48) | file info section | vorb info section | file lookup table (12 per entry)
//   | vorb lookup table (12 per entry) | chunk lookup table (16 per entry) | footer (200)
//
// Sections hold records (shard_records.h) sorted by hash, each section closed by a terminator
// entry. Lookup tables map truncated hashes (word 0) to entry indexes (positions in 48-byte
// entries from the section start). All offsets in the footer are absolute. A shard without
// lookup tables (streaming_shard.h) has all three counts 0 and their offsets at the footer.
// The shard's hash is compute_data_hash of all its bytes.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "vek/core/core_error.h"
#include "vek/core/io.h"

namespace vek::core {

class MDBInMemoryShard;

// "VORepoMetaData", a zero byte and 17 fixed bytes.
inline constexpr std::array<std::uint8_t, 32> MDB_SHARD_HEADER_TAG = {
    0x56, 0x4f, 0x52, 0x65, 0x70, 0x6f, 0x4d, 0x65, 0x74, 0x61, 0x44, 0x61, 0x74, 0x61, 0x00, 0x55,
    0x69, 0x67, 0x45, 0x6a, 0x7b, 0x81, 0x57, 0x83, 0xa5, 0xbd, 0xd9, 0x5c, 0xcd, 0xd1, 0x4a, 0xa9};
inline constexpr std::uint64_t MDB_SHARD_HEADER_VERSION = 2;
inline constexpr std::uint64_t MDB_SHARD_FOOTER_VERSION = 1;
inline constexpr std::uint64_t MDB_SHARD_HEADER_SIZE = 48;
inline constexpr std::uint64_t MDB_SHARD_FOOTER_SIZE = 200;
inline constexpr std::uint64_t kNeverExpires = ~std::uint64_t{0};

struct MDBShardFileHeader {
  std::array<std::uint8_t, 32> tag = MDB_SHARD_HEADER_TAG;
  std::uint64_t version = MDB_SHARD_HEADER_VERSION;
  std::uint64_t footer_size = MDB_SHARD_FOOTER_SIZE;

  // Writes the 48 bytes; returns 48.
  CoreResult<std::size_t> serialize(ByteWriter& w) const;
  // A wrong tag is ShardVersion with the magic-number text; version and footer size are not
  // checked.
  static CoreResult<MDBShardFileHeader> deserialize(ByteReader& r);
  bool operator==(const MDBShardFileHeader&) const = default;
};

struct MDBShardFileFooter {
  std::uint64_t version = MDB_SHARD_FOOTER_VERSION;
  std::uint64_t file_info_offset = MDB_SHARD_HEADER_SIZE;
  std::uint64_t vorb_info_offset = 0;
  std::uint64_t file_lookup_offset = 0;
  std::uint64_t file_lookup_num_entries = 0;
  std::uint64_t vorb_lookup_offset = 0;
  std::uint64_t vorb_lookup_num_entries = 0;
  std::uint64_t chunk_lookup_offset = 0;
  std::uint64_t chunk_lookup_num_entries = 0;
  std::array<std::uint8_t, 32> chunk_hash_key{};
  std::uint64_t creation_timestamp = 0;
  std::uint64_t expiry_timestamp = kNeverExpires;
  std::array<std::uint64_t, 6> reserved{};
  std::uint64_t stored_bytes_on_disk = 0;
  std::uint64_t materialized_bytes = 0;
  std::uint64_t stored_bytes = 0;
  std::uint64_t footer_offset = 0;

  // Writes the 200 bytes in file order; returns 200.
  CoreResult<std::size_t> serialize(ByteWriter& w) const;
  bool operator==(const MDBShardFileFooter&) const = default;
};

// One chunk lookup entry: where a chunk sits in the vorb info section.
struct TruncatedChunkEntry {
  std::uint64_t truncated_hash = 0;
  std::uint32_t vorb_entry_index = 0;
  std::uint32_t chunk_index = 0;
  bool operator==(const TruncatedChunkEntry&) const = default;
  auto operator<=>(const TruncatedChunkEntry&) const = default;
};

struct MDBShardInfo {
  MDBShardFileHeader header;
  MDBShardFileFooter metadata;

  // The shard's size in bytes.
  std::uint64_t num_bytes() const { return metadata.footer_offset + MDB_SHARD_FOOTER_SIZE; }

  // Appends a complete shard with lookup tables to `out` (pass an empty vector: offsets count
  // from its start). expiry: how long from now the shard stays valid; none never expires.
  static CoreResult<MDBShardInfo> serialize_from(std::vector<std::uint8_t>& out,
                                                 const MDBInMemoryShard& shard,
                                                 std::optional<std::chrono::seconds> expiry);

  // Reads header and footer (the footer from 200 bytes before the end). A wrong tag or footer
  // version is ShardVersion; short reads and failed seeks are Io. A footer offset other than
  // the footer's own position is InvalidShard.
  static CoreResult<MDBShardInfo> load_from_reader(SeekableReader& r);

  // The chunk lookup entries: from the table when the shard has one (in sorted order), else
  // rebuilt by scanning the vorb info section (in section order). Reservations are bounded by
  // the size of the source.
  static CoreResult<std::vector<TruncatedChunkEntry>> read_all_truncated_hashes(
      const MDBShardInfo& info, SeekableReader& r);

  bool operator==(const MDBShardInfo&) const = default;
};

}  // namespace vek::core
