/*
 * Lays out a complete shard in a byte vector in one forward pass. serialize_from writes the
 * header, then the file and vorb records, collecting lookup entries as it goes, then the three
 * tables, and last the footer. Each offset is the length reached so far, so it must be taken
 * exactly between the two sections it separates. The writer and the append helpers grow the same
 * vector, so the order of the calls is the order in the file.
 */
#include <algorithm>

#include "vek/core/serialization_utils.h"
#include "vek/core/shard_format.h"
#include "vek/core/shard_in_memory.h"
#include "vek/core/shard_names.h"

namespace vek::core {

namespace {

CoreResult<std::size_t> io_count(IoResult<void> r, std::size_t n) {
  if (!r.ok()) return common::err(CoreError(std::move(r).error()));
  return n;
}

// entry_index counts 48-byte entries from the start of the section, not records and not bytes.
struct LookupEntry {
  std::uint64_t truncated_hash;
  std::uint32_t entry_index;
};

void append_terminator(std::vector<std::uint8_t>& out) {
  std::uint8_t t[kShardEntrySize];
  write_section_terminator(t);
  out.insert(out.end(), t, t + kShardEntrySize);
}

// The fields are stored one by one because the file entry is 12 bytes, while the struct is usually
// padded to 16.
void append_lookup(std::vector<std::uint8_t>& out, const LookupEntry& e) {
  std::uint8_t b[12];
  store_u64(b, e.truncated_hash);
  store_u32(b + 8, e.entry_index);
  out.insert(out.end(), b, b + 12);
}

}  // namespace

CoreResult<std::size_t> MDBShardFileHeader::serialize(ByteWriter& w) const {
  std::uint8_t b[MDB_SHARD_HEADER_SIZE];
  std::copy(tag.begin(), tag.end(), b);
  store_u64(b + 32, version);
  store_u64(b + 40, footer_size);
  return io_count(w.write_all(b), MDB_SHARD_HEADER_SIZE);
}

CoreResult<std::size_t> MDBShardFileFooter::serialize(ByteWriter& w) const {
  std::uint8_t b[MDB_SHARD_FOOTER_SIZE];
  std::uint8_t* p = b;
  // Same order as the reads in load_from_reader; a field moved here has to move there too.
  for (std::uint64_t v : {version, file_info_offset, vorb_info_offset, file_lookup_offset,
                          file_lookup_num_entries, vorb_lookup_offset, vorb_lookup_num_entries,
                          chunk_lookup_offset, chunk_lookup_num_entries}) {
    store_u64(p, v);
    p += 8;
  }
  p = std::copy(chunk_hash_key.begin(), chunk_hash_key.end(), p);
  store_u64(p, creation_timestamp);
  store_u64(p + 8, expiry_timestamp);
  p += 16;
  for (std::uint64_t v : reserved) {
    store_u64(p, v);
    p += 8;
  }
  for (std::uint64_t v : {stored_bytes_on_disk, materialized_bytes, stored_bytes, footer_offset}) {
    store_u64(p, v);
    p += 8;
  }
  return io_count(w.write_all(b), MDB_SHARD_FOOTER_SIZE);
}

CoreResult<MDBShardInfo> MDBShardInfo::serialize_from(std::vector<std::uint8_t>& out,
                                                      const MDBInMemoryShard& shard,
                                                      std::optional<std::chrono::seconds> expiry) {
  MDBShardInfo info;
  VecWriter w(out);
  // Subtracted from each length below, so offsets count from the shard's own first byte. An empty
  // shard has vorb_info_offset 48 + 48 = 96, all three lookup offsets and footer_offset at 144,
  // and a total size of 344. On an error, what was appended so far stays in the vector.
  const std::size_t base = out.size();
  if (auto r = info.header.serialize(w); !r.ok()) return common::err(std::move(r).error());

  std::vector<LookupEntry> file_lookup;
  file_lookup.reserve(shard.file_content().size());
  std::uint32_t index = 0;
  for (const auto& [hash, record] : shard.file_content()) {
    file_lookup.push_back({hash.word(0), index});
    auto n = record.serialize(w);
    if (!n.ok()) return common::err(std::move(n).error());
    // A file record varies in length with its flags, so its entry count comes from the bytes
    // written: 2 segments with verification and a metadata extension make 288 bytes, or 6 entries.
    index += static_cast<std::uint32_t>(*n / kShardEntrySize);
  }
  append_terminator(out);
  info.metadata.vorb_info_offset = out.size() - base;

  std::vector<LookupEntry> vorb_lookup;
  std::vector<TruncatedChunkEntry> chunk_lookup;
  vorb_lookup.reserve(shard.vorb_content().size());
  index = 0;
  for (const auto& [hash, record] : shard.vorb_content()) {
    vorb_lookup.push_back({hash.word(0), index});
    if (auto r = record->serialize(w); !r.ok()) return common::err(std::move(r).error());
    // Chunk entries store the index of the vorb's header plus the chunk's place in that vorb, the
    // same pair that read_all_truncated_hashes rebuilds by scanning.
    for (std::uint32_t i = 0; i < record->chunks.size(); ++i) {
      chunk_lookup.push_back({record->chunks[i].chunk_hash.word(0), index, i});
    }
    index += static_cast<std::uint32_t>(record->chunks.size()) + 1;
  }
  append_terminator(out);
  info.metadata.file_lookup_offset = out.size() - base;

  // The file and vorb tables take the hash order of their maps, but chunks were gathered vorb by
  // vorb and need sorting. Entries with equal truncated hashes may end up in any order among
  // themselves.
  std::sort(chunk_lookup.begin(), chunk_lookup.end(),
            [](const auto& a, const auto& b) { return a.truncated_hash < b.truncated_hash; });

  for (const auto& e : file_lookup) append_lookup(out, e);
  info.metadata.file_lookup_num_entries = file_lookup.size();
  info.metadata.vorb_lookup_offset = out.size() - base;
  for (const auto& e : vorb_lookup) append_lookup(out, e);
  info.metadata.vorb_lookup_num_entries = vorb_lookup.size();
  info.metadata.chunk_lookup_offset = out.size() - base;
  for (const auto& e : chunk_lookup) {
    std::uint8_t b[16];
    store_u64(b, e.truncated_hash);
    store_u32(b + 8, e.vorb_entry_index);
    store_u32(b + 12, e.chunk_index);
    out.insert(out.end(), b, b + 16);
  }
  info.metadata.chunk_lookup_num_entries = chunk_lookup.size();
  // Equals the length reached here, since each chunk entry took 16 bytes. load_from_reader rejects
  // a shard in which this differs from the footer's real position.
  info.metadata.footer_offset = info.metadata.chunk_lookup_offset + 16 * chunk_lookup.size();

  // With this fixed at 0, the clock affects the bytes, and so the shard's hash, only when an
  // expiry is given.
  info.metadata.creation_timestamp = 0;
  info.metadata.expiry_timestamp = expiry ? shard_expiry_time(*expiry) : kNeverExpires;
  info.metadata.stored_bytes_on_disk = shard.stored_bytes_on_disk();
  info.metadata.materialized_bytes = shard.materialized_bytes();
  info.metadata.stored_bytes = shard.stored_bytes();
  if (auto r = info.metadata.serialize(w); !r.ok()) return common::err(std::move(r).error());
  return info;
}

}  // namespace vek::core
