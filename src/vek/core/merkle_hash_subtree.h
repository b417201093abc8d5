// MerkleHashSubtree: the Merkle tree over a window of a file's chunks, whose left and right
// edges stay open unless the window starts or ends the file. Each level keeps the nodes at its
// open edges that could not yet be grouped; the middle is merged into parents.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/json/reader.h"
#include "vek/core/aggregated_hashes.h"

namespace vek::core {

struct MerkleLevel {
  std::uint64_t left = 0;   // nodes kept at the level's left edge
  std::uint64_t right = 0;  // nodes kept at the level's right edge
  bool operator==(const MerkleLevel&) const = default;
};

struct MerkleHashSubtree {
  // Left-edge nodes of level 0, 1, ... (a closing root last among them), then the right-edge
  // nodes of the highest level down to level 0.
  std::vector<MerkleNode> nodes;
  std::vector<MerkleLevel> levels;         // bottom (the chunks) first
  std::vector<std::size_t> left_offsets;   // derived from levels
  std::vector<std::size_t> right_offsets;  // derived from levels
  bool at_start = false;
  bool at_end = false;

  static MerkleHashSubtree from_chunks(bool at_start, std::span<const MerkleNode> chunks,
                                       bool at_end);
};

// Groups the mergeable middle of one level and appends one parent per group to `out`; returns
// how many nodes stay unmerged before and after the merged range. (n, 0) means that nothing
// was merged and `out` is untouched.
std::pair<std::size_t, std::size_t> split_and_promote(std::span<const MerkleNode> nodes,
                                                      bool left_closed, bool right_closed,
                                                      std::vector<MerkleNode>& out);

// Left offset of level i: the left counts below i. Right offset: all left counts plus the right
// counts above i.
void compute_offsets(std::span<const MerkleLevel> levels, std::vector<std::size_t>& left,
                     std::vector<std::size_t>& right);

// JSON: {"nodes": [{"hash": hex, "size": n}...], "levels": [[l, r]...], "at_start": b,
// "at_end": b}, or the same values as arrays; the offsets are computed after reading.
bool read_json(common::json::Reader& r, MerkleNode& out);
bool read_json(common::json::Reader& r, MerkleLevel& out);
bool read_json(common::json::Reader& r, MerkleHashSubtree& out);

}  // namespace vek::core
