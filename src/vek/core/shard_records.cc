/*
 * Converts shard records between their structs and 48-byte entries. Each entry type has an encode
 * and decode pair that must agree on offsets, and neither checks bounds. The Info types own their
 * entries and write them out; the View types keep a shared buffer and decode an entry each time it
 * is asked for. A view's factory checks once that the buffer can hold the record its header
 * describes, and from_view copies a view into an owned record with a rebuilt header.
 */
#include "vek/core/shard_records.h"

#include <algorithm>
#include <cstring>

#include "common/fatal.h"
#include "vek/core/serialization_utils.h"

namespace vek::core {

namespace {

DataHash load_hash(const std::uint8_t* p) {
  return DataHash::from_bytes(std::span<const std::uint8_t, 32>(p, 32));
}
void store_hash(std::uint8_t* p, const DataHash& h) {
  h.copy_to(std::span<std::uint8_t, 32>(p, 32));
}

IoResult<void> write_entry(ByteWriter& w, const std::uint8_t* p) {
  return w.write_all(std::span<const std::uint8_t>(p, kShardEntrySize));
}

// The buffer starts uninitialised, so a type's encode has to fill all 48 bytes; otherwise stray
// memory would reach the file and change its hash.
template <typename T>
IoResult<void> write_encoded(ByteWriter& w, const T& v) {
  std::uint8_t b[kShardEntrySize];
  v.encode(b);
  return write_entry(w, b);
}

// Computed in 64 bits so that no 32-bit entry count can wrap and slip past the size checks. With 2
// segments, verification and a metadata extension it gives 48 * (1 + 2 + 2 + 1) = 288.
std::uint64_t file_record_size(const FileDataSequenceHeader& h) {
  std::uint64_t n = h.num_entries;
  std::uint64_t v = h.contains_verification() ? n : 0;
  std::uint64_t m = h.contains_metadata_ext() ? 1 : 0;
  return kShardEntrySize * (1 + n + v + m);
}

}  // namespace

// Only the 32 hash bytes decide; the last 16 are ignored. An entry shorter than 32 bytes is never
// a terminator.
bool is_section_terminator(std::span<const std::uint8_t> entry) {
  return entry.size() >= 32 &&
         std::all_of(entry.begin(), entry.begin() + 32, [](std::uint8_t b) { return b == 0xFF; });
}

void write_section_terminator(std::uint8_t out[kShardEntrySize]) {
  std::memset(out, 0xFF, 32);
  // These zeros matter: bytes 36 to 39 are where a header keeps its entry count, so a scan that
  // reads the terminator as a header finds no entries after it.
  std::memset(out + 32, 0, 16);
}

// Counts the entries after the header: one per segment, as many again with verification, and one
// for a metadata extension. 2 segments with both give 5.
CoreResult<std::uint32_t> FileDataSequenceHeader::num_info_entry_following() const {
  std::uint32_t extra = contains_metadata_ext() ? 1 : 0;
  std::uint32_t out;
  if (contains_verification()) {
    // From 2^31 on, doubling would wrap. The largest count let through, 2^31 - 1, doubles to 2^32
    // - 2, which still leaves room for the extension.
    if (num_entries >= (1u << 31)) {
      return common::err(CoreError::invalid_shard("file info entry count overflow"));
    }
    out = num_entries * 2;
  } else {
    out = num_entries;
  }
  // This can trip only without verification, when num_entries is already 2^32 - 1 and the
  // extension adds one more.
  if (__builtin_add_overflow(out, extra, &out)) {
    return common::err(CoreError::invalid_shard("file info entry count overflow"));
  }
  return out;
}

FileDataSequenceHeader FileDataSequenceHeader::decode(const std::uint8_t* p) {
  // The values are matched to members by position, so reordering the struct's fields would
  // silently swap them here.
  return {load_hash(p), load_u32(p + 32), load_u32(p + 36), load_u64(p + 40)};
}
void FileDataSequenceHeader::encode(std::uint8_t* p) const {
  store_hash(p, file_hash);
  store_u32(p + 32, file_flags);
  store_u32(p + 36, num_entries);
  store_u64(p + 40, reserved);
}

FileDataSequenceEntry FileDataSequenceEntry::decode(const std::uint8_t* p) {
  return {load_hash(p), load_u32(p + 32), load_u32(p + 36), load_u32(p + 40), load_u32(p + 44)};
}
void FileDataSequenceEntry::encode(std::uint8_t* p) const {
  store_hash(p, vorb_hash);
  store_u32(p + 32, vorb_flags);
  store_u32(p + 36, unpacked_segment_bytes);
  store_u32(p + 40, chunk_index_start);
  store_u32(p + 44, chunk_index_end);
}

FileVerificationEntry FileVerificationEntry::decode(const std::uint8_t* p) {
  FileVerificationEntry e;
  e.verification_hash = load_hash(p);
  std::memcpy(e.reserved.data(), p + 32, 16);
  return e;
}
void FileVerificationEntry::encode(std::uint8_t* p) const {
  store_hash(p, verification_hash);
  std::memcpy(p + 32, reserved.data(), 16);
}

FileMetadataExtension FileMetadataExtension::decode(const std::uint8_t* p) {
  FileMetadataExtension e;
  std::memcpy(e.extension_data.data(), p, 32);
  std::memcpy(e.reserved.data(), p + 32, 16);
  return e;
}
void FileMetadataExtension::encode(std::uint8_t* p) const {
  std::memcpy(p, extension_data.data(), 32);
  std::memcpy(p + 32, reserved.data(), 16);
}

VorbChunkSequenceHeader VorbChunkSequenceHeader::decode(const std::uint8_t* p) {
  return {load_hash(p), load_u32(p + 32), load_u32(p + 36), load_u32(p + 40), load_u32(p + 44)};
}
void VorbChunkSequenceHeader::encode(std::uint8_t* p) const {
  store_hash(p, vorb_hash);
  store_u32(p + 32, vorb_flags);
  store_u32(p + 36, num_entries);
  store_u32(p + 40, num_bytes_in_vorb);
  store_u32(p + 44, num_bytes_on_disk);
}
CoreResult<std::size_t> VorbChunkSequenceHeader::serialize(ByteWriter& w) const {
  if (auto r = write_encoded(w, *this); !r.ok())
    return common::err(CoreError(std::move(r).error()));
  return kShardEntrySize;
}

VorbChunkSequenceEntry VorbChunkSequenceEntry::decode(const std::uint8_t* p) {
  return {load_hash(p), load_u32(p + 32), load_u32(p + 36), load_u32(p + 40), load_u32(p + 44)};
}
void VorbChunkSequenceEntry::encode(std::uint8_t* p) const {
  store_hash(p, chunk_hash);
  store_u32(p + 32, chunk_byte_range_start);
  store_u32(p + 36, unpacked_segment_bytes);
  store_u32(p + 40, flags);
  store_u32(p + 44, reserved);
}

// Writes the header, segments, verification entries and extension in that order, which is where
// the views expect them. The header goes out as it stands, so its count and flags must already
// agree with the lists. The returned byte count lets the shard writer work out the index of the
// next record.
CoreResult<std::size_t> MDBFileInfo::serialize(ByteWriter& w) const {
  std::size_t n = 0;
  auto put = [&](const auto& v) -> CoreResult<void> {
    if (auto r = write_encoded(w, v); !r.ok()) return common::err(CoreError(std::move(r).error()));
    n += kShardEntrySize;
    return {};
  };
  if (auto r = put(header); !r.ok()) return common::err(std::move(r).error());
  for (const auto& s : segments) {
    if (auto r = put(s); !r.ok()) return common::err(std::move(r).error());
  }
  if (header.contains_verification()) {
    for (const auto& v : verification) {
      if (auto r = put(v); !r.ok()) return common::err(std::move(r).error());
    }
  }
  if (metadata_ext) {
    if (auto r = put(*metadata_ext); !r.ok()) return common::err(std::move(r).error());
  }
  return n;
}

std::uint64_t MDBFileInfo::file_size() const {
  // Segment lengths are 32-bit values; the 64-bit total keeps files above 4 GiB from wrapping.
  std::uint64_t total = 0;
  for (const auto& s : segments) total += s.unpacked_segment_bytes;
  return total;
}

MDBFileInfo MDBFileInfo::from_view(const MDBFileInfoView& view) {
  MDBFileInfo out;
  const std::uint32_t n = view.num_entries();
  out.segments.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) out.segments.push_back(view.entry(i));
  if (view.contains_verification()) {
    out.verification.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i) {
      // Only the hash is carried over; the reserved bytes of the stored entry are left behind, as
      // they are for the extension below.
      FileVerificationEntry e;
      e.verification_hash = view.verification_entry(i).verification_hash;
      out.verification.push_back(e);
    }
  }
  if (view.contains_metadata_ext()) {
    FileMetadataExtension e;
    e.extension_data = view.metadata_extension().extension_data;
    out.metadata_ext = e;
  }
  out.header.file_hash = view.file_hash();
  // Keeps just the two flags that describe the layout; other bits set in the source are dropped,
  // so a copied record can differ from the original bytes.
  out.header.file_flags =
      view.header().file_flags & (kFileFlagWithVerification | kFileFlagWithMetadataExt);
  out.header.num_entries = static_cast<std::uint32_t>(out.segments.size());
  out.header.reserved = 0;
  return out;
}

// The header's num_entries has to equal chunks.size(): a reader finds the next record by that
// count, and a wrong one would shift everything after it.
CoreResult<std::size_t> MDBVorbInfo::serialize(ByteWriter& w) const {
  if (auto r = write_encoded(w, header); !r.ok())
    return common::err(CoreError(std::move(r).error()));
  for (const auto& c : chunks) {
    if (auto r = write_encoded(w, c); !r.ok()) return common::err(CoreError(std::move(r).error()));
  }
  return kShardEntrySize * (1 + chunks.size());
}

MDBVorbInfo MDBVorbInfo::from_view(const MDBVorbInfoView& view) {
  MDBVorbInfo out;
  const std::uint32_t n = view.num_entries();
  out.chunks.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) out.chunks.push_back(view.chunk(i));
  out.header.vorb_hash = view.vorb_hash();
  out.header.vorb_flags = 0;
  out.header.num_entries = n;
  // The last chunk's start plus its length gives the total, so the chunks must be in byte order: a
  // last chunk at 1000 with 500 bytes gives 1500. Without chunks, back() would be undefined, hence
  // the test.
  out.header.num_bytes_in_vorb = out.chunks.empty() ? 0
                                                    : out.chunks.back().chunk_byte_range_start +
                                                          out.chunks.back().unpacked_segment_bytes;
  // The chunk entries carry no on-disk size to derive this from, so a copied record adds nothing
  // to stored_bytes_on_disk until the caller sets it.
  out.header.num_bytes_on_disk = 0;
  return out;
}

IoResult<MDBFileInfoView> MDBFileInfoView::make(SharedBytes data) {
  // Must come before decode, which reads 48 bytes unchecked. A terminator is not refused here: it
  // decodes as a header with no entries, so is_section_terminator is needed to tell the two apart.
  if (data->size() < kShardEntrySize) return common::err(IoError::unexpected_eof());
  auto header = FileDataSequenceHeader::decode(data->data());
  return from_data_and_header(header, std::move(data));
}

IoResult<MDBFileInfoView> MDBFileInfoView::from_data_and_header(FileDataSequenceHeader header,
                                                                SharedBytes data) {
  // The header is taken as given and not compared with the one in the buffer. A buffer longer than
  // the record is accepted.
  if (data->size() < file_record_size(header)) {
    return common::err(IoError::unexpected_eof("Provided slice too small to read MDBFileInfoView"));
  }
  return MDBFileInfoView(header, std::move(data));
}

FileDataSequenceEntry MDBFileInfoView::entry(std::uint32_t i) const {
  // Entry 0 follows the header at byte 48, and entry 2 lies at 144. The bound tested is the buffer
  // and not the segment count, so callers must keep i below num_entries() or they may decode a
  // verification entry as a segment.
  std::uint64_t at = kShardEntrySize * (1 + std::uint64_t{i});
  if (at + kShardEntrySize > data_->size()) {
    common::fatal("bookkeeping error on data bounds for entry");
  }
  return FileDataSequenceEntry::decode(data_->data() + at);
}

FileVerificationEntry MDBFileInfoView::verification_entry(std::uint32_t i) const {
  // Verification entries start after the header and all segments: with 2 segments, entry 1 lies at
  // 48 * (1 + 2 + 1) = 192. Meaningful only when contains_verification() holds.
  std::uint64_t at = kShardEntrySize * (1 + std::uint64_t{header_.num_entries} + i);
  if (at + kShardEntrySize > data_->size()) {
    common::fatal("bookkeeping error on data bounds for verification");
  }
  return FileVerificationEntry::decode(data_->data() + at);
}

FileMetadataExtension MDBFileInfoView::metadata_extension() const {
  if (data_->size() < kShardEntrySize) common::fatal("bookkeeping error on data bounds");
  return FileMetadataExtension::decode(data_->data() + data_->size() - kShardEntrySize);
}

std::span<const std::uint8_t> MDBFileInfoView::record_bytes() const {
  // Cuts off whatever follows the record in the buffer. The span borrows from the shared buffer
  // and must not outlive it.
  return std::span<const std::uint8_t>(*data_).first(file_record_size(header_));
}

IoResult<MDBVorbInfoView> MDBVorbInfoView::from_data_and_header(VorbChunkSequenceHeader header,
                                                                SharedBytes data) {
  // Widened before the addition, so a count of 2^32 - 1 does not wrap to 0 and let a tiny buffer
  // pass.
  if (data->size() < kShardEntrySize * (1 + std::uint64_t{header.num_entries})) {
    return common::err(IoError::unexpected_eof("Provided slice too small to read Vorb Info"));
  }
  return MDBVorbInfoView(header, std::move(data));
}

VorbChunkSequenceEntry MDBVorbInfoView::chunk(std::uint32_t i) const {
  std::uint64_t at = kShardEntrySize * (1 + std::uint64_t{i});
  // Ends the process instead of returning an error: the factory has checked the size, so only an
  // index outside the record can get here.
  if (at + kShardEntrySize > data_->size()) common::fatal("bookkeeping error on data bounds");
  return VorbChunkSequenceEntry::decode(data_->data() + at);
}

std::span<const std::uint8_t> MDBVorbInfoView::record_bytes() const {
  return std::span<const std::uint8_t>(*data_).first(kShardEntrySize *
                                                     (1 + std::uint64_t{header_.num_entries}));
}

}  // namespace vek::core
