/*
 * Checks how chunk hashes are folded into a tree, from the bottom up: the listing that is hashed
 * into a parent, the rule that ends a group, the merging of one level, and the subtree built by
 * repeating that merge. A window with an open edge cannot know its neighbours, so nodes near that
 * edge are kept unmerged and recorded per level. The JSON tests read such a subtree back, with its
 * offsets worked out again from the levels. Most expected parents are built with
 * merged_hash_of_sequence, which is itself checked first against a fixed digest.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <optional>
#include <set>

#include "common/json/read.h"
#include "common/json/reader.h"
#include "vek/core/aggregated_hashes.h"
#include "vek/core/merkle_hash_subtree.h"
#include "vek_core_test_util.h"

namespace vek::core {
namespace {

using testing::bytes_from_hex;

// Nodes 0..n-1 whose hashes are boundaries exactly at the given indexes.
std::vector<MerkleNode> level_with_boundaries(std::size_t n, std::set<std::size_t> boundaries) {
  // The second argument of hash_of decides: a multiple of 4 marks a boundary, while 4 * i + 1
  // always leaves remainder 1. The first argument, i + 1, keeps the hashes distinct. Node 3 gets
  // 16 as a boundary and 13 otherwise.
  std::vector<MerkleNode> out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(MerkleNode{testing::hash_of(i + 1, boundaries.count(i) ? 4 * (i + 1) : 4 * i + 1),
                             100 + i});
  }
  return out;
}

std::vector<MerkleNode> chunks_from_data(std::size_t n, std::uint32_t seed) {
  std::vector<MerkleNode> out;
  for (std::size_t i = 0; i < n; ++i) {
    // Stepping the noise seed by 1000 per `seed` keeps the chunks of different seeds apart as long
    // as n is at most 1000.
    auto data = testing::noise(10 + i, seed * 1000 + i);
    out.push_back(MerkleNode{compute_data_hash(data), data.size()});
  }
  return out;
}

TEST(MergedHashTest, ListingMatchesReferenceHash) {
  std::array<std::uint8_t, 32> a, b;
  std::iota(a.begin(), a.end(), 0);
  std::iota(b.begin(), b.end(), 32);
  // The listing prints each 8-byte word of a hash with its highest byte first, so the bytes 00 to
  // 07 appear as 0706050403020100. A child of size 0 still gets its line.
  MerkleNode children[] = {{DataHash::from_bytes(a), 5}, {DataHash::from_bytes(b), 0}};
  // b3sum --keyed (internal-node key) of
  // "0706...1918 : 5\n2726...3938 : 0\n".
  auto parent = merged_hash_of_sequence(children);
  auto raw = parent.hash.to_bytes();
  EXPECT_EQ(std::vector<std::uint8_t>(raw.begin(), raw.end()),
            bytes_from_hex("868d912c151adee2d2bf364eb8acb355d8f263d48f15058f7074f521caa83f44"));
  EXPECT_EQ(parent.size, 5u);
}

TEST(MergedHashTest, LongestLineFitsTheBuffer) {
  // Nine nodes are the largest group, and dividing by 9 keeps the sum of sizes within 64 bits.
  // Each line takes 64 + 3 + 19 + 1 = 87 characters, which makes 783 for the listing.
  std::vector<MerkleNode> nine(9, MerkleNode{DataHash({~0ull, ~0ull, ~0ull, ~0ull}), ~0ull / 9});
  auto parent = merged_hash_of_sequence(nine);
  EXPECT_EQ(parent.size, (~0ull / 9) * 9);
  std::string listing;
  for (int i = 0; i < 9; ++i) {
    listing += std::string(64, 'f') + " : " + std::to_string(~0ull / 9) + "\n";
  }
  EXPECT_EQ(parent.hash,
            compute_internal_node_hash(
                std::span(reinterpret_cast<const std::uint8_t*>(listing.data()), listing.size())));
  char buf[16];
  std::size_t pos = 0;
  // Leading zeros are written out and pos moves on by 16; buf has no room for a terminator, so the
  // string below is built with an explicit length.
  write_hex_u64(buf, pos, 0x00ab);
  EXPECT_EQ(std::string(buf, 16), "00000000000000ab");
  EXPECT_EQ(pos, 16u);
}

// A group ends just after the first boundary at positions 3 to 9, or else after nine nodes or at
// the end of the input. Positions count from 1 and indexes from 0, so {2, 8} cuts at index 2,
// after 3 nodes. In {6, {8}} the boundary lies beyond the last node, so all six are taken.
TEST(MergeCutTest, GroupRule) {
  struct Case {
    std::size_t n;
    std::set<std::size_t> boundaries;  // indexes from 0
    std::size_t want;
  } cases[] = {
      {8, {2, 4}, 3},                     // boundaries at positions 3 and 5: cut after 3
      {20, {}, 9},                        // none among 3..9: nine
      {20, {9}, 9},                       // a boundary at position 10 does not count
      {2, {}, 2},                         // fewer than 3: all
      {2, {0, 1}, 2},    {5, {0, 1}, 5},  // positions 1 and 2 never cut
      {5, {0, 1, 3}, 4}, {6, {8}, 6},    {12, {8}, 9},  // boundary at position 9
      {12, {2, 8}, 3},
  };
  for (const auto& c : cases) {
    auto nodes = level_with_boundaries(c.n, c.boundaries);
    EXPECT_EQ(next_merge_cut(nodes), c.want) << "n=" << c.n;
  }
}

TEST(AggregationTest, SmallSequences) {
  // No nodes give the zero hash, and a single node gives its own hash without a parent around it;
  // hashing starts with two.
  EXPECT_TRUE(aggregated_node_hash({}).is_zero());
  auto one = chunks_from_data(1, 1);
  EXPECT_EQ(aggregated_node_hash(one), one[0].hash);
  auto two = chunks_from_data(2, 2);
  EXPECT_EQ(aggregated_node_hash(two), merged_hash_of_sequence(two).hash);

  // Ten nodes without boundaries: groups of 9 and 1, then one parent of those two.
  auto ten = level_with_boundaries(10, {});
  auto left = merged_hash_of_sequence(std::span(ten).first(9));
  // The tenth node is hashed as a group of one and not passed up as it is, so both nodes of the
  // next level are parents.
  auto right = merged_hash_of_sequence(std::span(ten).subspan(9));
  MerkleNode top[] = {left, right};
  EXPECT_EQ(aggregated_node_hash(ten), merged_hash_of_sequence(top).hash);
}

TEST(SplitAndPromoteTest, ClosedEdgesMergeEverything) {
  auto nodes = level_with_boundaries(7, {3});
  std::vector<MerkleNode> out;
  // The two flags say whether the window touches the start and the end of the whole sequence. The
  // result counts the nodes left unmerged at the left and at the right, and the parents are
  // appended to out.
  EXPECT_EQ(split_and_promote(nodes, true, true, out), (std::pair<std::size_t, std::size_t>(0, 0)));
  ASSERT_EQ(out.size(), 2u);  // groups of 4 (boundary at position 4) and 3
  EXPECT_EQ(out[0], merged_hash_of_sequence(std::span(nodes).first(4)));
  EXPECT_EQ(out[1], merged_hash_of_sequence(std::span(nodes).subspan(4)));
}

// Merging may start only after the middle one of three successive boundaries whose two gaps are
// both 3 to 7. For {0, 4, 9} the middle is 4, so nodes 0 to 4 stay and the lead is 5. Without such
// a triple the whole level counts as leading, the trail is 0 and out stays empty.
TEST(SplitAndPromoteTest, OpenLeftEdgeNeedsATripleOfBoundaries) {
  struct Case {
    std::size_t n;
    std::set<std::size_t> boundaries;
    std::size_t want_leading;  // n: nothing merged
  } cases[] = {
      {2, {0, 1}, 2},         {12, {0, 4, 9}, 5},  // gaps 4 and 5
      {14, {0, 2, 6, 10}, 7},                      // (0,2,6) fails, (2,6,10) applies
      {12, {0, 3, 6}, 4},                          // gaps of exactly 3
      {20, {0, 7, 14}, 8},                         // gaps of exactly 7
      {12, {0, 2, 4}, 12},                         // gaps of 2
      {20, {0, 8, 16}, 20},                        // gaps of 8
      {12, {0, 4}, 12},                            // only two boundaries
  };
  for (const auto& c : cases) {
    auto nodes = level_with_boundaries(c.n, c.boundaries);
    std::vector<MerkleNode> out;
    auto [lead, trail] = split_and_promote(nodes, false, true, out);
    EXPECT_EQ(lead, c.want_leading) << "n=" << c.n;
    EXPECT_EQ(trail, 0u);
    EXPECT_EQ(out.empty(), lead == c.n);
  }
}

TEST(SplitAndPromoteTest, OpenRightEdgeScansDown) {
  // Boundaries 3, 7, 11 from the right: q0=11, q1=7, q2=3, gaps 4 and 4: node 7 is the last
  // merged, so 12 - 8 = 4 stay at the right.
  auto nodes = level_with_boundaries(12, {3, 7, 11});
  std::vector<MerkleNode> out;
  auto [lead, trail] = split_and_promote(nodes, true, false, out);
  EXPECT_EQ(lead, 0u);
  EXPECT_EQ(trail, 4u);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], merged_hash_of_sequence(std::span(nodes).first(4)));
  EXPECT_EQ(out[1], merged_hash_of_sequence(std::span(nodes).subspan(4, 4)));

  // Both edges open: the left triple (0, 4, 8) starts merging at 5; scanning down from 16 over
  // the boundaries at or after 5, the triple (16, 12, 8) ends it after 12.
  auto both = level_with_boundaries(17, {0, 4, 8, 12, 16});
  std::vector<MerkleNode> out2;
  auto r = split_and_promote(both, false, false, out2);
  // Nodes 0 to 4 stay at the left and 13 to 16 at the right; the eight between them form the
  // groups 5 to 8 and 9 to 12.
  EXPECT_EQ(r, (std::pair<std::size_t, std::size_t>(5, 4)));
  ASSERT_EQ(out2.size(), 2u);
  EXPECT_EQ(out2[0], merged_hash_of_sequence(std::span(both).subspan(5, 4)));
  EXPECT_EQ(out2[1], merged_hash_of_sequence(std::span(both).subspan(9, 4)));

  // Boundaries before the start do not count for the right edge.
  auto few = level_with_boundaries(13, {0, 4, 8, 12});
  std::vector<MerkleNode> out3;
  EXPECT_EQ(split_and_promote(few, false, false, out3),
            (std::pair<std::size_t, std::size_t>(13, 0)));
  EXPECT_TRUE(out3.empty());
}

TEST(MerkleSubtreeTest, EmptyAndSingleChunk) {
  auto none = MerkleHashSubtree::from_chunks(true, {}, true);
  EXPECT_TRUE(none.nodes.empty());
  // Even an empty window has one level. In the case below, the single chunk is counted on the left
  // side of its level.
  EXPECT_EQ(none.levels, (std::vector<MerkleLevel>{{0, 0}}));

  auto one = chunks_from_data(1, 3);
  auto t = MerkleHashSubtree::from_chunks(true, one, true);
  EXPECT_EQ(t.nodes, one);
  EXPECT_EQ(t.levels, (std::vector<MerkleLevel>{{1, 0}}));
}

TEST(MerkleSubtreeTest, ClosedWindowHoldsTheRoot) {
  for (std::size_t n : {2, 3, 9, 10, 50, 400}) {
    auto chunks = chunks_from_data(n, static_cast<std::uint32_t>(n));
    auto t = MerkleHashSubtree::from_chunks(true, chunks, true);
    ASSERT_EQ(t.nodes.size(), 1u) << n;
    EXPECT_EQ(t.nodes[0].hash, aggregated_node_hash(chunks)) << n;
    std::uint64_t total = 0;
    for (const auto& c : chunks) total += c.size;
    EXPECT_EQ(t.nodes[0].size, total);
    // With both edges closed each level is merged completely, so the levels below the top keep no
    // nodes and the root alone is left, on the left side of the last level.
    for (std::size_t i = 0; i + 1 < t.levels.size(); ++i)
      EXPECT_EQ(t.levels[i], (MerkleLevel{0, 0}));
    EXPECT_EQ(t.levels.back(), (MerkleLevel{1, 0}));
  }
}

TEST(MerkleSubtreeTest, OpenWindowKeepsEdgesAndOffsets) {
  auto chunks = chunks_from_data(600, 9);
  auto t = MerkleHashSubtree::from_chunks(false, chunks, false);
  std::size_t lefts = 0, rights = 0;
  for (const auto& l : t.levels) {
    lefts += l.left;
    rights += l.right;
  }
  // Nodes lie in one array: the left parts from level 0 upwards, then the right parts from the top
  // level down to level 0. That is why the left offsets grow with the level while the right ones
  // shrink.
  EXPECT_EQ(t.nodes.size(), lefts + rights);
  ASSERT_FALSE(t.levels.empty());
  // Level 0 keeps its left-edge chunks first and its right-edge chunks last.
  for (std::size_t i = 0; i < t.levels[0].left; ++i) EXPECT_EQ(t.nodes[i], chunks[i]);
  for (std::size_t i = 0; i < t.levels[0].right; ++i) {
    EXPECT_EQ(t.nodes[t.nodes.size() - 1 - i], chunks[chunks.size() - 1 - i]);
  }
  EXPECT_EQ(t.left_offsets[0], 0u);
  EXPECT_EQ(t.right_offsets[0], t.nodes.size() - t.levels[0].right);
  for (std::size_t i = 0; i + 1 < t.levels.size(); ++i) {
    EXPECT_EQ(t.left_offsets[i + 1], t.left_offsets[i] + t.levels[i].left);
    EXPECT_EQ(t.right_offsets[i], t.right_offsets[i + 1] + t.levels[i + 1].right);
  }
}

TEST(MerkleSubtreeTest, ComputeOffsets) {
  // The left parts take 2 + 1 + 1 = 4 places, so the right parts start at 4. Level 2 has none
  // there, level 1 takes place 4, and level 0 takes 5 to 7.
  MerkleLevel levels[] = {{2, 3}, {1, 1}, {1, 0}};
  std::vector<std::size_t> left, right;
  compute_offsets(levels, left, right);
  EXPECT_EQ(left, (std::vector<std::size_t>{0, 2, 3}));
  EXPECT_EQ(right, (std::vector<std::size_t>{5, 4, 4}));
}

TEST(MerkleSubtreeJsonTest, ObjectAndArrayForms) {
  auto h = testing::hash_of(1, 2);
  // Nodes may be objects or [hash, size] pairs, even mixed in one list, and the unknown field "x"
  // is passed over.
  const std::string obj = R"({"nodes":[{"hash":")" + h.hex() + R"(","size":7},[")" + h.hex() +
                          R"(",9]],"levels":[[1,1],[0,0]],"at_start":true,"at_end":false,"x":1})";
  common::json::Reader r(obj);
  MerkleHashSubtree t;
  ASSERT_TRUE(read_json(r, t)) << r.error().to_string();
  EXPECT_EQ(t.nodes, (std::vector<MerkleNode>{{h, 7}, {h, 9}}));
  EXPECT_EQ(t.levels, (std::vector<MerkleLevel>{{1, 1}, {0, 0}}));
  EXPECT_TRUE(t.at_start);
  EXPECT_FALSE(t.at_end);
  // The offsets are not in the JSON; reading derives them from the levels. One left node puts the
  // right part at 1, and the empty upper level starts there too.
  EXPECT_EQ(t.left_offsets, (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(t.right_offsets, (std::vector<std::size_t>{1, 1}));

  // The array form has no names, so its order is fixed: nodes, levels, at_start, at_end.
  const std::string arr = R"([[], [[0,0]], true, true])";
  common::json::Reader ra(arr);
  MerkleHashSubtree ta;
  ASSERT_TRUE(read_json(ra, ta)) << ra.error().to_string();
  EXPECT_TRUE(ta.nodes.empty());

  common::json::Reader rl(R"([null, {"nodes":[],"levels":[],"at_start":false,"at_end":true}])");
  std::vector<std::optional<MerkleHashSubtree>> list;
  ASSERT_TRUE(common::json::read_json(rl, list)) << rl.error().to_string();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_FALSE(list[0].has_value());
  EXPECT_TRUE(list[1]->at_end);
}

// Messages are compared in full, so a change of wording fails here. The node ["00"] is both too
// short and badly hashed; the hash error wins because elements are checked as they are read.
TEST(MerkleSubtreeJsonTest, Refusals) {
  struct Case {
    const char* json;
    const char* message;
  } cases[] = {
      {R"({"nodes":[],"levels":[],"at_start":true})", "missing field `at_end`"},
      {R"([[], []])", "invalid length 2, expected struct HexRaw with 4 elements"},
      {R"({"nodes":[["00"]],"levels":[],"at_start":true,"at_end":true})",
       "Invalid hex input for DataHash (got '00')"},
      {R"({"nodes":[[]],"levels":[],"at_start":true,"at_end":true})",
       "invalid length 0, expected struct HexNode with 2 elements"},
      {R"({"nodes":[5],"levels":[],"at_start":true,"at_end":true})",
       "invalid type: integer `5`, expected struct HexNode"},
      {R"("x")", "invalid type: string \"x\", expected struct HexRaw"},
  };
  for (const auto& c : cases) {
    common::json::Reader r(c.json);
    MerkleHashSubtree t;
    ASSERT_FALSE(read_json(r, t)) << c.json;
    EXPECT_EQ(r.error().message, c.message) << c.json;
  }
}

}  // namespace
}  // namespace vek::core
