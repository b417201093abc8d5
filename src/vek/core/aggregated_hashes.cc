/*
 * Builds a Merkle tree from the bottom up. Each pass cuts the current level into consecutive
 * groups, hashes the text listing of each group into one parent, and makes the parents the next
 * level, until a single node is left.
 */
#include "vek/core/aggregated_hashes.h"

#include <algorithm>
#include <array>

#include "common/fatal.h"

namespace vek::core {

namespace {

// 64 hex digits, " : ", at most 20 decimal digits and a line feed.
constexpr std::size_t kMaxLine = 64 + 3 + 20 + 1;

}  // namespace

void write_hex_u64(char* buf, std::size_t& pos, std::uint64_t v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // The top four bits go first, so 0x1f becomes fourteen zeros and then "1f".
  for (std::size_t d = 0; d < 16; ++d) buf[pos + d] = kDigits[(v >> (4 * (15 - d))) & 0xF];
  pos += 16;
}

MerkleNode merged_hash_of_sequence(std::span<const MerkleNode> children) {
  // The buffer holds nine lines of 88 bytes, 792 in all, so a larger group must stop before the
  // writes below.
  if (children.size() > kMaxMergeGroup) common::fatal("merkle group larger than 9 children");
  std::array<char, kMaxMergeGroup * kMaxLine> buf;
  std::size_t pos = 0;
  std::uint64_t total = 0;
  for (const auto& c : children) {
    for (std::size_t i = 0; i < 4; ++i) write_hex_u64(buf.data(), pos, c.hash.word(i));
    buf[pos++] = ' ';
    buf[pos++] = ':';
    buf[pos++] = ' ';
    char digits[20];
    std::size_t n = 0;
    std::uint64_t s = c.size;
    // The body runs once even for size 0, which is listed as "0". Digits come out lowest first,
    // 120 as 0, 2, 1, and are then copied in reverse.
    do {
      digits[n++] = static_cast<char>('0' + s % 10);
      s /= 10;
    } while (s != 0);
    while (n > 0) buf[pos++] = digits[--n];
    buf[pos++] = '\n';
    total += c.size;
  }
  auto hash =
      compute_internal_node_hash(std::span(reinterpret_cast<const std::uint8_t*>(buf.data()), pos));
  return MerkleNode{hash, total};
}

std::size_t next_merge_cut(std::span<const MerkleNode> nodes) {
  if (nodes.size() < 3) return nodes.size();
  std::size_t limit = std::min(kMaxMergeGroup, nodes.size());
  // A boundary at position 1 or 2 is ignored: with boundaries at 2 and 5 the cut is 5.
  for (std::size_t pos = 3; pos <= limit; ++pos) {
    if (is_merge_boundary(nodes[pos - 1].hash)) return pos;
  }
  return limit;
}

DataHash aggregated_node_hash(std::span<const MerkleNode> chunks) {
  if (chunks.empty()) return DataHash();
  if (chunks.size() == 1) return chunks[0].hash;
  std::vector<MerkleNode> level(chunks.begin(), chunks.end());
  std::vector<MerkleNode> next;
  // While two or more nodes remain, the first group takes at least two, so each pass shrinks the
  // level and the loop ends. Ten nodes without a boundary give groups of 9 and 1, then two
  // parents, then the root; the lone node gets a parent of its own.
  while (level.size() > 1) {
    next.clear();
    std::span<const MerkleNode> rest(level);
    while (!rest.empty()) {
      std::size_t cut = next_merge_cut(rest);
      next.push_back(merged_hash_of_sequence(rest.first(cut)));
      rest = rest.subspan(cut);
    }
    level.swap(next);
  }
  return level[0].hash;
}

}  // namespace vek::core
