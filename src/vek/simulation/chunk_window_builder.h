// The answer to a file-chunk-hashes query, computed the way the CAS computes it: windows of
// chunks around the dirty byte ranges, a Merkle subtree over each stretch of chunks between
// windows (one before every window and one after the last), and the verification hashes of the
// segments that no window touches.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "vek/api/cas_types.h"
#include "vek/api/client_error.h"
#include "vek/api/range.h"
#include "vek/core/aggregated_hashes.h"
#include "vek/core/data_hash.h"
#include "vek/core/merkle_hash_subtree.h"
#include "vek/core/shard_records.h"

namespace vek::simulation {

// Used once per answer: feed every chunk in file order, then finish().
class ChunkWindowBuilder {
 public:
  // `dirty` holds non-empty ranges in ascending order.
  explicit ChunkWindowBuilder(std::vector<api::FileRange> dirty);

  // The chunk occupies [position, end).
  void process_chunk(const core::DataHash& chunk, std::uint64_t length, std::uint64_t end);
  // Opens a window at the current position, closing the pending stretch into a subtree.
  void open_window(std::uint64_t end);
  // The windows and the hash ranges (one before each window, one after the last).
  std::pair<std::vector<api::FileRange>, std::vector<std::optional<core::MerkleHashSubtree>>>
  finish() &&;

 private:
  bool touches(std::size_t index, std::uint64_t end) const;
  void advance_cursor_before(std::uint64_t end);

  std::vector<core::MerkleNode> pending_;
  std::vector<api::FileRange> windows_;
  std::vector<std::optional<core::MerkleHashSubtree>> hash_ranges_;
  std::vector<api::FileRange> dirty_;
  std::size_t cursor_ = 0;
  std::uint64_t position_ = 0;
  bool in_dirty_zone_ = false;
  bool at_start_ = true;
  std::optional<std::uint64_t> previous_chunk_length_;
};

// Fails with ClientError::Other "no valid dirty ranges", "dirty ranges do not overlap any
// chunks" or "file_info has {} verification entries but {} segments; expected either zero or
// a 1:1 mapping".
api::ClientResult<api::FileChunkHashesResponse> build_file_chunk_hashes_response(
    const core::MDBFileInfo& file, const std::vector<api::FileRange>& dirty_ranges,
    const std::vector<std::pair<core::DataHash, std::uint64_t>>& chunks);

}  // namespace vek::simulation
