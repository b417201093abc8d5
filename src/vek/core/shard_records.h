// The records of a shard: file records (how a file is rebuilt from chunk ranges of vorbs) and
// vorb records (the chunks of a vorb), each a run of 48-byte entries.
//
// File record: FileDataSequenceHeader, num_entries segment entries, then (flag bit 31)
// num_entries verification entries, then (flag bit 30) one metadata extension.
// Vorb record: VorbChunkSequenceHeader, then num_entries chunk entries.
// All integers are little-endian; hashes are their 32 raw bytes.
//
// Owned forms (MDBFileInfo, MDBVorbInfo) are plain values. Views (MDBFileInfoView,
// MDBVorbInfoView) read one record in place from a shared immutable buffer; copies share it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "vek/core/core_error.h"
#include "vek/core/data_hash.h"
#include "vek/core/io.h"

namespace vek::core {

inline constexpr std::size_t kShardEntrySize = 48;

inline constexpr std::uint32_t kFileFlagWithVerification = 1u << 31;
inline constexpr std::uint32_t kFileFlagWithMetadataExt = 1u << 30;
inline constexpr std::uint32_t kChunkFlagGlobalDedupEligible = 1u << 31;

// A section ends with an entry of 32 bytes of 0xFF and 16 zero bytes.
bool is_section_terminator(std::span<const std::uint8_t> entry);
void write_section_terminator(std::uint8_t out[kShardEntrySize]);

struct FileDataSequenceHeader {
  DataHash file_hash;
  std::uint32_t file_flags = 0;
  std::uint32_t num_entries = 0;
  std::uint64_t reserved = 0;

  bool contains_verification() const { return (file_flags & kFileFlagWithVerification) != 0; }
  bool contains_metadata_ext() const { return (file_flags & kFileFlagWithMetadataExt) != 0; }
  // Entries after the header: n (+ n with verification) (+ 1 with a metadata extension), or
  // InvalidShard "file info entry count overflow" beyond 32 bits.
  CoreResult<std::uint32_t> num_info_entry_following() const;

  static FileDataSequenceHeader decode(const std::uint8_t* p);
  void encode(std::uint8_t* p) const;
  bool operator==(const FileDataSequenceHeader&) const = default;
};

struct FileDataSequenceEntry {
  DataHash vorb_hash;
  std::uint32_t vorb_flags = 0;
  std::uint32_t unpacked_segment_bytes = 0;
  std::uint32_t chunk_index_start = 0;
  std::uint32_t chunk_index_end = 0;

  static FileDataSequenceEntry decode(const std::uint8_t* p);
  void encode(std::uint8_t* p) const;
  bool operator==(const FileDataSequenceEntry&) const = default;
};

struct FileVerificationEntry {
  DataHash verification_hash;
  std::array<std::uint8_t, 16> reserved{};

  static FileVerificationEntry decode(const std::uint8_t* p);
  void encode(std::uint8_t* p) const;
  bool operator==(const FileVerificationEntry&) const = default;
};

struct FileMetadataExtension {
  std::array<std::uint8_t, 32> extension_data{};
  std::array<std::uint8_t, 16> reserved{};

  static FileMetadataExtension decode(const std::uint8_t* p);
  void encode(std::uint8_t* p) const;
  bool operator==(const FileMetadataExtension&) const = default;
};

struct VorbChunkSequenceHeader {
  DataHash vorb_hash;
  std::uint32_t vorb_flags = 0;
  std::uint32_t num_entries = 0;
  std::uint32_t num_bytes_in_vorb = 0;
  std::uint32_t num_bytes_on_disk = 0;

  static VorbChunkSequenceHeader decode(const std::uint8_t* p);
  void encode(std::uint8_t* p) const;
  CoreResult<std::size_t> serialize(ByteWriter& w) const;
  bool operator==(const VorbChunkSequenceHeader&) const = default;
};

struct VorbChunkSequenceEntry {
  DataHash chunk_hash;
  std::uint32_t chunk_byte_range_start = 0;
  std::uint32_t unpacked_segment_bytes = 0;
  std::uint32_t flags = 0;
  std::uint32_t reserved = 0;

  static VorbChunkSequenceEntry decode(const std::uint8_t* p);
  void encode(std::uint8_t* p) const;
  bool operator==(const VorbChunkSequenceEntry&) const = default;
};

class MDBFileInfoView;
class MDBVorbInfoView;

struct MDBFileInfo {
  FileDataSequenceHeader header;
  std::vector<FileDataSequenceEntry> segments;
  std::vector<FileVerificationEntry> verification;
  std::optional<FileMetadataExtension> metadata_ext;

  // Writes the record as held (the flags decide whether verification entries are written);
  // returns the bytes written.
  CoreResult<std::size_t> serialize(ByteWriter& w) const;
  // The sum of the segments' lengths.
  std::uint64_t file_size() const;

  // An owned copy: flags reduced to bits 31 and 30, reserved fields zero.
  static MDBFileInfo from_view(const MDBFileInfoView& view);
  bool operator==(const MDBFileInfo&) const = default;
};

struct MDBVorbInfo {
  VorbChunkSequenceHeader header;
  std::vector<VorbChunkSequenceEntry> chunks;

  // Header then chunk entries as held; returns the bytes written.
  CoreResult<std::size_t> serialize(ByteWriter& w) const;
  // An owned copy with the chunks whole and the header rebuilt: flags 0, the size from the last
  // chunk, 0 bytes on disk.
  static MDBVorbInfo from_view(const MDBVorbInfoView& view);
  bool operator==(const MDBVorbInfo&) const = default;
};

using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

class MDBFileInfoView {
 public:
  // Reads the header from the buffer's first 48 bytes ("failed to fill whole buffer" when
  // shorter), then checks the length.
  static IoResult<MDBFileInfoView> make(SharedBytes data);
  // The buffer must hold 48 x (1 + n + v + m) bytes, else "Provided slice too small to read
  // MDBFileInfoView" (unexpected end of file).
  static IoResult<MDBFileInfoView> from_data_and_header(FileDataSequenceHeader header,
                                                        SharedBytes data);

  const FileDataSequenceHeader& header() const { return header_; }
  const DataHash& file_hash() const { return header_.file_hash; }
  std::uint32_t num_entries() const { return header_.num_entries; }
  bool contains_verification() const { return header_.contains_verification(); }
  bool contains_metadata_ext() const { return header_.contains_metadata_ext(); }

  FileDataSequenceEntry entry(std::uint32_t i) const;
  FileVerificationEntry verification_entry(std::uint32_t i) const;
  FileMetadataExtension metadata_extension() const;
  // The record's bytes: header and every entry that follows it.
  std::span<const std::uint8_t> record_bytes() const;
  std::size_t byte_size() const { return record_bytes().size(); }

 private:
  MDBFileInfoView(FileDataSequenceHeader h, SharedBytes d) : header_(h), data_(std::move(d)) {}
  FileDataSequenceHeader header_;
  SharedBytes data_;
};

class MDBVorbInfoView {
 public:
  // The buffer must hold 48 x (1 + num_entries) bytes, else "Provided slice too small to read
  // Vorb Info" (unexpected end of file).
  static IoResult<MDBVorbInfoView> from_data_and_header(VorbChunkSequenceHeader header,
                                                        SharedBytes data);

  const VorbChunkSequenceHeader& header() const { return header_; }
  const DataHash& vorb_hash() const { return header_.vorb_hash; }
  std::uint32_t num_entries() const { return header_.num_entries; }
  VorbChunkSequenceEntry chunk(std::uint32_t i) const;
  std::span<const std::uint8_t> record_bytes() const;
  std::size_t byte_size() const { return record_bytes().size(); }

 private:
  MDBVorbInfoView(VorbChunkSequenceHeader h, SharedBytes d) : header_(h), data_(std::move(d)) {}
  VorbChunkSequenceHeader header_;
  SharedBytes data_;
};

}  // namespace vek::core
