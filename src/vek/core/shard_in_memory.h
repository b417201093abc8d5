// MDBInMemoryShard: a shard under construction. File and vorb records are kept in hash order
// and turned into a complete shard with lookup tables by to_bytes().
//
// Not thread-safe: owners serialise access (the shard file manager holds it behind a
// reader-writer lock). Vorb records are shared between the vorb map and the chunk index through
// shared pointers, which may outlive the shard.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "vek/core/core_error.h"
#include "vek/core/data_hash.h"
#include "vek/core/shard_records.h"

namespace vek::core {

class MDBInMemoryShard {
 public:
  MDBInMemoryShard() = default;

  // Stores the record under its vorb hash (replacing one there) and maps each of its chunks to
  // it; a chunk hash seen before maps to its latest position.
  void add_vorb_block(MDBVorbInfo info);
  // Stores the record under its file hash (replacing one there); a record whose entry count
  // overflows is refused with InvalidShard and leaves the shard unchanged.
  CoreResult<void> add_file_reconstruction_info(MDBFileInfo info);

  // A copy of the stored record, or nothing.
  std::optional<MDBFileInfo> get_file_reconstruction_info(const DataHash& file_hash) const;
  // The vorb record holding a chunk and the chunk's index in it, or nothing.
  std::optional<std::pair<std::shared_ptr<const MDBVorbInfo>, std::uint32_t>> chunk_location(
      const DataHash& chunk_hash) const;

  std::uint64_t stored_bytes() const;
  std::uint64_t stored_bytes_on_disk() const;
  std::uint64_t materialized_bytes() const;
  // Record and lookup bytes added so far (never lowered by replacements).
  std::uint64_t shard_size_estimate() const { return shard_size_estimate_; }

  // The complete shard, without expiry.
  CoreResult<std::vector<std::uint8_t>> to_bytes() const;

  const std::map<DataHash, MDBFileInfo>& file_content() const { return file_content_; }
  const std::map<DataHash, std::shared_ptr<const MDBVorbInfo>>& vorb_content() const {
    return vorb_content_;
  }
  bool empty() const { return file_content_.empty() && vorb_content_.empty(); }

 private:
  std::map<DataHash, MDBFileInfo> file_content_;
  std::map<DataHash, std::shared_ptr<const MDBVorbInfo>> vorb_content_;
  PassThroughHashMap<DataHash, std::pair<std::shared_ptr<const MDBVorbInfo>, std::uint32_t>>
      chunk_hash_lookup_;
  std::uint64_t shard_size_estimate_ = 0;
};

}  // namespace vek::core
