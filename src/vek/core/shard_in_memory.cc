/*
 * Collects file and vorb records in hash-ordered maps and keeps an index from chunk hash to the
 * vorb holding the chunk. The add methods also raise a running size estimate, while the byte
 * totals are summed anew on each call. to_bytes hands the whole object to
 * MDBShardInfo::serialize_from, which reads the two maps but not the chunk index.
 */
#include "vek/core/shard_in_memory.h"

#include "vek/core/shard_format.h"

namespace vek::core {

void MDBInMemoryShard::add_vorb_block(MDBVorbInfo info) {
  auto shared = std::make_shared<const MDBVorbInfo>(std::move(info));
  // The hash is read through the shared record because info has been moved from. If this replaces
  // a record, chunks found only in the old one still map to it, and the index keeps it alive.
  vorb_content_.insert_or_assign(shared->header.vorb_hash, shared);
  for (std::uint32_t i = 0; i < shared->chunks.size(); ++i) {
    chunk_hash_lookup_.insert_or_assign(shared->chunks[i].chunk_hash, std::pair(shared, i));
    shard_size_estimate_ += 16;
  }
  // 60 is the 48-byte header plus a 12-byte lookup entry. A vorb with 3 chunks adds 3 * 16 + 3 *
  // 48 + 60 = 252.
  shard_size_estimate_ += kShardEntrySize * shared->chunks.size() + 60;
}

CoreResult<void> MDBInMemoryShard::add_file_reconstruction_info(MDBFileInfo info) {
  // Checked before any member changes, so a refused record leaves no trace in the estimate or the
  // map.
  auto n = info.header.num_info_entry_following();
  if (!n.ok()) return common::err(std::move(n).error());
  shard_size_estimate_ += kShardEntrySize * std::uint64_t{*n} + 60;
  // A copy, because the record holding the hash is moved from in the next statement.
  DataHash key = info.header.file_hash;
  file_content_.insert_or_assign(key, std::move(info));
  return {};
}

std::optional<MDBFileInfo> MDBInMemoryShard::get_file_reconstruction_info(
    const DataHash& file_hash) const {
  auto it = file_content_.find(file_hash);
  if (it == file_content_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::pair<std::shared_ptr<const MDBVorbInfo>, std::uint32_t>>
MDBInMemoryShard::chunk_location(const DataHash& chunk_hash) const {
  auto it = chunk_hash_lookup_.find(chunk_hash);
  if (it == chunk_hash_lookup_.end()) return std::nullopt;
  return it->second;
}

std::uint64_t MDBInMemoryShard::stored_bytes() const {
  std::uint64_t total = 0;
  for (const auto& [_, v] : vorb_content_) total += v->header.num_bytes_in_vorb;
  return total;
}

std::uint64_t MDBInMemoryShard::stored_bytes_on_disk() const {
  std::uint64_t total = 0;
  for (const auto& [_, v] : vorb_content_) total += v->header.num_bytes_on_disk;
  return total;
}

std::uint64_t MDBInMemoryShard::materialized_bytes() const {
  std::uint64_t total = 0;
  for (const auto& [_, f] : file_content_) total += f.file_size();
  return total;
}

CoreResult<std::vector<std::uint8_t>> MDBInMemoryShard::to_bytes() const {
  std::vector<std::uint8_t> out;
  auto info = MDBShardInfo::serialize_from(out, *this, std::nullopt);
  if (!info.ok()) return common::err(std::move(info).error());
  return out;
}

}  // namespace vek::core
