/*
 * Builds a partial Merkle tree from a run of chunk nodes, merging level after level, and reads
 * such trees from JSON. from_chunks hands each level to split_and_promote, which leaves the nodes
 * at an open edge alone and turns the middle into the parents that form the next level. The kept
 * nodes end up in one flat array, so a level's nodes can be found only through its counts and
 * offsets. That is why both from_chunks and the JSON reader end with compute_offsets, once the
 * levels are final.
 */
#include "vek/core/merkle_hash_subtree.h"

#include "common/json/error.h"
#include "common/json/read.h"
#include "common/json/record.h"
#include "vek/core/data_hash_json.h"

namespace vek::core {

namespace {

constexpr std::size_t kEdgeReserve = 108;
constexpr std::size_t kLevelReserve = 12;

bool qualifies(std::size_t gap) { return gap >= 3 && gap <= 7; }

// Each cut has to be between 1 and the remaining length, or the loop would not advance or would
// run past the span.
void append_groups(std::span<const MerkleNode> range, std::vector<MerkleNode>& out) {
  while (!range.empty()) {
    std::size_t cut = next_merge_cut(range);
    out.push_back(merged_hash_of_sequence(range.first(cut)));
    range = range.subspan(cut);
  }
}

}  // namespace

std::pair<std::size_t, std::size_t> split_and_promote(std::span<const MerkleNode> nodes,
                                                      bool left_closed, bool right_closed,
                                                      std::vector<MerkleNode>& out) {
  const std::size_t n = nodes.size();
  const std::pair<std::size_t, std::size_t> nothing{n, 0};
  if (n < 2) return nothing;

  std::size_t start = 0;
  if (!left_closed) {
    if (n == 2) return nothing;
    std::size_t found = 0;
    std::size_t p[3] = {0, 0, 0};  // the last three boundaries, oldest first
    bool ok = false;
    for (std::size_t i = 0; i < n && !ok; ++i) {
      if (!is_merge_boundary(nodes[i].hash)) continue;
      p[0] = p[1];
      p[1] = p[2];
      p[2] = i;
      // Unfilled slots of p hold 0, which is also a valid index, so three boundaries must be found
      // first: 3 and 6 alone would read as 0, 3, 6 with two false gaps of 3. Boundaries at 2, 6
      // and 11 have gaps 4 and 5, so merging starts at 7, just after the middle one.
      if (++found >= 3 && qualifies(p[1] - p[0]) && qualifies(p[2] - p[1])) {
        start = p[1] + 1;
        ok = true;
      }
    }
    if (!ok) return nothing;
  }

  std::size_t end = n;
  if (!right_closed) {
    if (n - start < 3) return nothing;
    std::size_t found = 0;
    std::size_t q[3] = {0, 0, 0};  // the last three boundaries found, scanning down
    bool ok = false;
    // Testing before decrementing visits n - 1 down to start without wrapping. For n = 20 and
    // boundaries at 18, 13 and 9 the gaps are 5 and 4, so end becomes 14 and six nodes stay on the
    // right.
    for (std::size_t i = n; i-- > start && !ok;) {
      if (!is_merge_boundary(nodes[i].hash)) continue;
      q[0] = q[1];
      q[1] = q[2];
      q[2] = i;
      if (++found >= 3 && qualifies(q[0] - q[1]) && qualifies(q[1] - q[2])) {
        end = q[1] + 1;
        ok = true;
      }
    }
    if (!ok) return nothing;
  }

  if (end <= start) return nothing;
  append_groups(nodes.subspan(start, end - start), out);
  return {start, n - end};
}

void compute_offsets(std::span<const MerkleLevel> levels, std::vector<std::size_t>& left,
                     std::vector<std::size_t>& right) {
  left.assign(levels.size(), 0);
  right.assign(levels.size(), 0);
  std::size_t total_left = 0;
  for (std::size_t i = 0; i < levels.size(); ++i) {
    left[i] = total_left;
    total_left += levels[i].left;
  }
  std::size_t above = 0;
  // Walks down from the top because higher right runs are stored first. Levels (2,1), (3,2), (1,0)
  // give left offsets 0, 2, 5 and right offsets 8, 6, 6.
  for (std::size_t i = levels.size(); i-- > 0;) {
    right[i] = total_left + above;
    above += levels[i].right;
  }
}

MerkleHashSubtree MerkleHashSubtree::from_chunks(bool at_start, std::span<const MerkleNode> chunks,
                                                 bool at_end) {
  MerkleHashSubtree t;
  t.at_start = at_start;
  t.at_end = at_end;
  std::vector<MerkleNode> left;
  std::vector<std::vector<MerkleNode>> right_runs;
  left.reserve(kEdgeReserve);
  right_runs.reserve(kLevelReserve);
  t.levels.reserve(kLevelReserve);

  std::vector<MerkleNode> current(chunks.begin(), chunks.end());
  bool left_closed = at_start;
  bool right_closed = at_end;
  while (true) {
    std::vector<MerkleNode> out;
    auto [leading, trailing] = split_and_promote(current, left_closed, right_closed, out);
    left.insert(left.end(), current.begin(), current.begin() + leading);
    right_runs.emplace_back(current.end() - trailing, current.end());
    t.levels.push_back(MerkleLevel{leading, trailing});
    // Parents of a level that kept nodes on a side no longer reach that edge, so the next level
    // must look for boundaries there too.
    if (leading > 0) left_closed = false;
    if (trailing > 0) right_closed = false;
    if (out.empty()) break;
    // A lone parent is the root. It gets a level of its own but no right run, since its right
    // count is 0.
    if (out.size() == 1) {
      left.push_back(out[0]);
      t.levels.push_back(MerkleLevel{1, 0});
      break;
    }
    current = std::move(out);
  }

  t.nodes = std::move(left);
  for (auto it = right_runs.rbegin(); it != right_runs.rend(); ++it) {
    t.nodes.insert(t.nodes.end(), it->begin(), it->end());
  }
  compute_offsets(t.levels, t.left_offsets, t.right_offsets);
  return t;
}

bool read_json(common::json::Reader& r, MerkleNode& out) {
  return common::json::Record(r, "HexNode")
      .required("hash", out.hash)
      .required("size", out.size)
      .read();
}

bool read_json(common::json::Reader& r, MerkleLevel& out) {
  constexpr std::string_view kExpected = "a tuple of size 2";
  if (!r.begin_array(kExpected)) return false;
  std::uint64_t* targets[2] = {&out.left, &out.right};
  for (std::size_t i = 0; i < 2; ++i) {
    // A false result means either the end of the array or a reader error; only the former is
    // reported as a wrong length.
    if (!r.next_element()) {
      if (!r.ok()) return false;
      return r.fail(common::json::text::invalid_length(i, kExpected));
    }
    if (!read_json(r, *targets[i])) return false;
  }
  if (r.next_element()) return r.fail(std::string(common::json::text::kTrailingCharacters));
  return r.ok();
}

bool read_json(common::json::Reader& r, MerkleHashSubtree& out) {
  bool ok = common::json::Record(r, "HexRaw")
                .required("nodes", out.nodes)
                .required("levels", out.levels)
                .required("at_start", out.at_start)
                .required("at_end", out.at_end)
                .read();
  if (!ok) return false;
  compute_offsets(out.levels, out.left_offsets, out.right_offsets);
  return true;
}

}  // namespace vek::core
