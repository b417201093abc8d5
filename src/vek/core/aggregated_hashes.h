// Merkle aggregation of chunk hashes: the node hash of a group of children, the grouping rule
// decided by the hashes themselves, and the hash of a whole sequence (a vorb's hash).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vek/core/data_hash.h"

namespace vek::core {

// A chunk (its hash and uncompressed length) or a parent (the sum of its children's sizes).
struct MerkleNode {
  DataHash hash;
  std::uint64_t size = 0;
  bool operator==(const MerkleNode&) const = default;
};

// A group never holds more children than this.
inline constexpr std::size_t kMaxMergeGroup = 9;

// A node closes a group when word 3 of its hash is a multiple of 4.
inline bool is_merge_boundary(const DataHash& h) { return (h.word(3) & 3) == 0; }

// Writes v as 16 lower-case hex digits at buf[pos] and advances pos by 16.
void write_hex_u64(char* buf, std::size_t& pos, std::uint64_t v);

// The parent of 1 to 9 children: the internal-node hash of the listing
// "<64 hex digits> : <size>\n" per child, and the sum of the sizes. No allocation.
MerkleNode merged_hash_of_sequence(std::span<const MerkleNode> children);

// The size of the group that starts at nodes[0]: all when fewer than 3 remain, else the
// position (from 1) of the first boundary among positions 3..9, else min(9, size).
std::size_t next_merge_cut(std::span<const MerkleNode> nodes);

// The root hash over a sequence of chunks: all zeros for none, the chunk's own hash for one.
DataHash aggregated_node_hash(std::span<const MerkleNode> chunks);

}  // namespace vek::core
