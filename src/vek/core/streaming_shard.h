// MDBMinimalShard: a shard read as a stream of records, each held as a view over its own bytes,
// without lookup tables or footer. Used to take in an uploaded shard, re-serialize it (which
// gives its hash and size) and answer global-deduplication queries.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "vek/core/core_error.h"
#include "vek/core/data_hash.h"
#include "vek/core/io.h"
#include "vek/core/shard_records.h"

namespace vek::core {

// Lowers the budget by need, or fails with "shard section exceeds size limit: need {} bytes,
// {} remaining".
CoreResult<void> account_bytes(std::uint64_t& budget, std::uint64_t need);
// count x entry_size, failing with "shard section size overflow" or "shard section size {}
// exceeds limit {}".
CoreResult<std::uint64_t> checked_section_bytes(std::uint64_t count, std::uint64_t entry_size,
                                                std::uint64_t limit);

// Vorb hash to the sorted distinct chunk indexes where a file's first segment starts.
using FileStartMap = PassThroughHashMap<DataHash, std::vector<std::uint64_t>>;

class MDBMinimalShard {
 public:
  // Reads header, file section and vorb section; the lookup tables and footer are not read.
  // Later file records with a file hash seen before are dropped; vorb records are all kept.
  // Record buffers grow as bytes arrive, so counts in the input never size an allocation ahead
  // of the data.
  static CoreResult<MDBMinimalShard> from_reader(ByteReader& reader, bool include_files,
                                                 bool include_vorbs);

  // Writes a shard without lookup tables (expiry 0), flagging the chunks where files start as
  // eligible for global deduplication. With verification, every file record must carry it
  // ("missing requested verification info"); without, verification entries are left out.
  // Returns the bytes written.
  CoreResult<std::uint64_t> serialize(ByteWriter& w, bool with_verification,
                                      std::optional<std::uint64_t> creation_timestamp) const;
  // What serialize() would write, or 0 when verification is asked for and the first file
  // record (or no record) cannot give it.
  std::uint64_t serialized_size(bool with_verification) const;

  // A shard of the selected vorb records only, with an expiry time (0 when none).
  CoreResult<std::uint64_t> serialize_vorb_subset_with_expiry(
      std::vector<std::uint8_t>& out, const std::function<bool(const MDBVorbInfoView&)>& select,
      std::optional<std::chrono::system_clock::time_point> expiry,
      std::optional<std::uint64_t> creation_timestamp) const;

  FileStartMap file_start_entries() const;
  // Chunks whose hash is flagged (bit 31), a file start, or has word 3 a multiple of 1024.
  std::vector<DataHash> global_dedup_eligible_chunks() const;

  const std::vector<MDBFileInfoView>& files() const { return files_; }
  const std::vector<MDBVorbInfoView>& vorbs() const { return vorbs_; }

 private:
  CoreResult<void> write_vorbs(ByteWriter& w, const FileStartMap& starts,
                               const std::function<bool(const MDBVorbInfoView&)>* select,
                               std::uint64_t& stored, std::uint64_t& on_disk) const;

  std::vector<MDBFileInfoView> files_;
  std::vector<MDBVorbInfoView> vorbs_;
};

}  // namespace vek::core
