/*
 * Reads a shard back from a seekable source. load_from_reader checks the tag at the front, then
 * seeks to the last 200 bytes and fills the footer field by field. The resulting MDBShardInfo is
 * what read_all_truncated_hashes needs to find the chunk entries, so loading comes first. That
 * second step either copies the chunk lookup table or walks the vorb info section record by
 * record. Both leave the reader's position wherever the last read ended.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "vek/core/serialization_utils.h"
#include "vek/core/shard_format.h"
#include "vek/core/shard_records.h"

namespace vek::core {

namespace {

CoreError io(IoError e) { return CoreError(std::move(e)); }

// Entries reserved ahead of reading: bounded by what the file can hold and by this cap; the
// list grows past it as entries are actually read.
constexpr std::uint64_t kMaxReserved = 1 << 20;

// Returns from the enclosing function on failure, so it fits only functions that return a
// CoreResult. The local is named r_ because the expressions passed in use the reader r: a local
// called r would hide it inside its own initialiser.
#define VEK_TRY_IO(expr)                                                           \
  do {                                                                             \
    if (auto r_ = (expr); !r_.ok()) return common::err(io(std::move(r_).error())); \
  } while (0)

// The size of the source; leaves the position at `restore`.
IoResult<std::uint64_t> source_size(SeekableReader& r, std::uint64_t restore) {
  // Seeking to the end yields the size but moves the position, and the callers read sequentially
  // straight afterwards, hence the seek back.
  auto end = r.seek(SeekFrom::end(0));
  if (!end.ok()) return end;
  auto back = r.seek(SeekFrom::start(restore));
  if (!back.ok()) return back;
  return *end;
}

}  // namespace

CoreResult<MDBShardFileHeader> MDBShardFileHeader::deserialize(ByteReader& r) {
  MDBShardFileHeader h;
  VEK_TRY_IO(read_exact(r, h.tag));
  // The tag is compared before anything else is read, so a short file of another kind is reported
  // as a wrong magic number and not as a short read.
  if (h.tag != MDB_SHARD_HEADER_TAG) {
    return common::err(CoreError::ShardVersion{
        "File does not appear to be a valid Ruduvu ZI Shard file (Wrong Magic Number)."});
  }
  auto version = read_u64(r);
  if (!version.ok()) return common::err(io(std::move(version).error()));
  auto footer_size = read_u64(r);
  if (!footer_size.ok()) return common::err(io(std::move(footer_size).error()));
  h.version = *version;
  h.footer_size = *footer_size;
  return h;
}

CoreResult<MDBShardInfo> MDBShardInfo::load_from_reader(SeekableReader& r) {
  MDBShardInfo info;
  VEK_TRY_IO(r.seek(SeekFrom::start(0)));
  auto header = MDBShardFileHeader::deserialize(r);
  if (!header.ok()) return common::err(std::move(header).error());
  info.header = *header;

  // The seek returns the absolute position it reached, which is kept for the comparison with the
  // stored footer offset below.
  auto footer_at = r.seek(SeekFrom::end(-static_cast<std::int64_t>(MDB_SHARD_FOOTER_SIZE)));
  if (!footer_at.ok()) return common::err(io(std::move(footer_at).error()));
  std::uint8_t b[MDB_SHARD_FOOTER_SIZE];
  // The version first: a wrong one is reported even when the rest is short.
  VEK_TRY_IO(read_exact(r, std::span(b, 8)));
  auto& m = info.metadata;
  m.version = load_u64(b);
  if (m.version != MDB_SHARD_FOOTER_VERSION) {
    return common::err(CoreError::ShardVersion{fmt::format(
        "Error: Expected footer version {}, got {}", MDB_SHARD_FOOTER_VERSION, m.version)});
  }
  VEK_TRY_IO(read_exact(r, std::span(b + 8, MDB_SHARD_FOOTER_SIZE - 8)));
  const std::uint8_t* p = b + 8;
  // The order of this list is the file order, bytes 8 to 71, and must match
  // MDBShardFileFooter::serialize. The key follows at 72, the timestamps at 104, the reserved
  // words at 120 and the last four fields at 168, which ends at 200.
  for (std::uint64_t* f :
       {&m.file_info_offset, &m.vorb_info_offset, &m.file_lookup_offset, &m.file_lookup_num_entries,
        &m.vorb_lookup_offset, &m.vorb_lookup_num_entries, &m.chunk_lookup_offset,
        &m.chunk_lookup_num_entries}) {
    *f = load_u64(p);
    p += 8;
  }
  std::memcpy(m.chunk_hash_key.data(), p, 32);
  p += 32;
  m.creation_timestamp = load_u64(p);
  m.expiry_timestamp = load_u64(p + 8);
  p += 16;
  for (auto& v : m.reserved) {
    v = load_u64(p);
    p += 8;
  }
  for (std::uint64_t* f :
       {&m.stored_bytes_on_disk, &m.materialized_bytes, &m.stored_bytes, &m.footer_offset}) {
    *f = load_u64(p);
    p += 8;
  }
  // The shard's size is taken from its footer offset (pruning weighs shards by it): an offset
  // that is not where the footer lies would make a damaged file count as any size at all.
  if (m.footer_offset != *footer_at) {
    return common::err(CoreError::invalid_shard(
        fmt::format("shard footer offset {} does not match the footer's position {}",
                    m.footer_offset, *footer_at)));
  }
  return info;
}

CoreResult<std::vector<TruncatedChunkEntry>> MDBShardInfo::read_all_truncated_hashes(
    const MDBShardInfo& info, SeekableReader& r) {
  const auto& m = info.metadata;
  std::vector<TruncatedChunkEntry> out;
  if (m.chunk_lookup_num_entries != 0) {
    VEK_TRY_IO(r.seek(SeekFrom::start(m.chunk_lookup_offset)));
    auto size = source_size(r, m.chunk_lookup_offset);
    if (!size.ok()) return common::err(io(std::move(size).error()));
    // The number of 16-byte entries that could fit between the table's start and the end of the
    // source. With a size of 1000 and an offset of 640 that is 360 / 16 = 22; an offset past the
    // end gives 0 instead of wrapping around.
    const std::uint64_t room =
        *size > m.chunk_lookup_offset ? (*size - m.chunk_lookup_offset) / 16 : 0;
    out.reserve(std::min({m.chunk_lookup_num_entries, room, kMaxReserved}));
    std::uint8_t b[16];
    // The loop runs to the stored count and not to the reserved size, so a count larger than the
    // file can hold ends in a read error instead of a shortened list.
    for (std::uint64_t i = 0; i < m.chunk_lookup_num_entries; ++i) {
      VEK_TRY_IO(read_exact(r, b));
      out.push_back({load_u64(b), load_u32(b + 8), load_u32(b + 12)});
    }
    return out;
  }

  VEK_TRY_IO(r.seek(SeekFrom::start(m.vorb_info_offset)));
  auto size = source_size(r, m.vorb_info_offset);
  if (!size.ok()) return common::err(io(std::move(size).error()));
  // Without lookup tables file_lookup_offset equals the footer offset, which is also where the
  // vorb info section ends. The estimate below counts headers and the terminator as well, so it
  // may reserve a little too much.
  const std::uint64_t end = std::min(m.file_lookup_offset, *size);
  if (end > m.vorb_info_offset) {
    out.reserve(std::min((end - m.vorb_info_offset) / kShardEntrySize, kMaxReserved));
  }

  std::uint64_t pos = m.vorb_info_offset;
  std::uint32_t index = 0;
  std::uint8_t b[kShardEntrySize];
  while (pos < m.file_lookup_offset) {
    VEK_TRY_IO(read_exact(r, b));
    pos += kShardEntrySize;
    // Bytes 36 to 39 of a vorb header hold its chunk count. The terminator has zeros there, so it
    // passes through as a record without chunks and needs no test of its own.
    const std::uint32_t count = load_u32(b + 36);
    for (std::uint32_t i = 0; i < count; ++i) {
      // The buffer that held the header is reused here, which is why the count was taken out
      // first.
      VEK_TRY_IO(read_exact(r, b));
      pos += kShardEntrySize;
      out.push_back({load_u64(b), index, i});
    }
    // One step for the header and one for each chunk: after a record at index 0 with 3 chunks, the
    // next header has index 4.
    index += count + 1;
  }
  return out;
}

}  // namespace vek::core
