/*
 * Checks how the dirty byte ranges of a file widen into chunk-aligned windows, and how the chunks
 * outside those windows are condensed into Merkle subtrees. Helpers build synthetic chunk lists
 * and file records; table rows then run build_file_chunk_hashes_response and compare windows in
 * bytes, stretches in chunk indexes and, for refusals, the exact text. The expected subtrees come
 * from MerkleHashSubtree::from_chunks over the same chunk list, so the tests pin where a stretch
 * begins and ends rather than any hash value. A separate last test covers the upload-time tag and
 * its JSON form.
 */
#include "vek/simulation/chunk_window_builder.h"

#include <gtest/gtest.h>

#include "sim_fixtures.h"
#include "vek/simulation/tag_set.h"

namespace vek::simulation {
namespace {

using api::ClientError;
using api::FileRange;

constexpr std::uint64_t kStable = 65536;  // a stable chunk size
constexpr std::uint64_t kSmall = 100;     // not a stable chunk size

std::vector<std::pair<core::DataHash, std::uint64_t>> chunks_of(
    const std::vector<std::uint64_t>& lengths) {
  std::vector<std::pair<core::DataHash, std::uint64_t>> out;
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    // The hash depends on the index alone, so chunks of equal length in one list still differ and
    // a subtree over the wrong chunks does not pass for the expected one.
    out.emplace_back(core::compute_data_hash(std::to_string(i)), lengths[i]);
  }
  return out;
}

// A record with one segment per chunk group, each of the given size.
core::MDBFileInfo file_of_size(const std::vector<std::uint32_t>& segment_sizes,
                               bool with_verification, std::size_t verification_entries = 0) {
  // verification_entries is independent of the segment count, so a test can build a mismatched
  // record such as three segments with two entries; it has no effect when with_verification is
  // false. The seeds 100 and 200 keep segment and verification hashes apart for up to 100
  // segments.
  core::MDBFileInfo f;
  for (std::size_t i = 0; i < segment_sizes.size(); ++i) {
    f.segments.push_back({testing::hash_of(100 + i), 0, segment_sizes[i], 0, 1});
  }
  f.header.num_entries = static_cast<std::uint32_t>(f.segments.size());
  if (with_verification) {
    for (std::size_t i = 0; i < verification_entries; ++i) {
      f.verification.push_back({testing::hash_of(200 + i), {}});
    }
  }
  return f;
}

// The end index is exclusive. With from == to the node list is empty, which is how the cases
// describe a window that touches the start or the end of the file.
std::optional<core::MerkleHashSubtree> subtree(
    bool at_start, const std::vector<std::pair<core::DataHash, std::uint64_t>>& chunks,
    std::size_t from, std::size_t to, bool at_end) {
  std::vector<core::MerkleNode> nodes;
  for (std::size_t i = from; i < to; ++i) nodes.push_back({chunks[i].first, chunks[i].second});
  return core::MerkleHashSubtree::from_chunks(at_start, nodes, at_end);
}

// Two absent subtrees count as equal. The edge flags are compared too, so the same nodes taken
// from the middle and from the end of a file differ.
bool same_subtree(const std::optional<core::MerkleHashSubtree>& a,
                  const std::optional<core::MerkleHashSubtree>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  return a->nodes == b->nodes && a->levels == b->levels && a->at_start == b->at_start &&
         a->at_end == b->at_end;
}

TEST(ChunkHashesResponseTest, WindowsAndSubtreesAroundDirtyRanges) {
  const auto stable10 = chunks_of(std::vector<std::uint64_t>(10, kStable));
  const auto small5 = chunks_of(std::vector<std::uint64_t>(5, kSmall));
  struct Case {
    const char* what;
    std::vector<std::pair<core::DataHash, std::uint64_t>> chunks;
    std::vector<FileRange> dirty;
    std::vector<FileRange> windows;
    // Subtree stretches: (at_start, first chunk, end chunk, at_end).
    std::vector<std::tuple<bool, std::size_t, std::size_t, bool>> stretches;
  };
  // A window starts at the first dirty chunk and ends after two clean stable chunks in a row, or
  // at the file end. For bytes 0..1, chunk 0 is dirty and chunks 1 and 2 are clean, so it ends at
  // 3 * kStable. A second range in chunk 1 restarts the count: chunks 2 and 3 close it at 4 *
  // kStable. A leading and a trailing stretch are expected even when empty, and an empty trailing
  // one has at_start set, unlike a trailing one with chunks.
  const std::vector<Case> cases = {
      {"first byte: the window closes after two clean stable chunks",
       stable10, {{0, 1}}, {{0, 3 * kStable}}, {{true, 0, 0, false}, {false, 3, 10, true}}},
      {"two ranges within one window's reach",
       stable10, {{0, 1}, {kStable + 5, kStable + 6}}, {{0, 4 * kStable}},
       {{true, 0, 0, false}, {false, 4, 10, true}}},
      {"ranges given out of order are sorted",
       stable10, {{kStable + 5, kStable + 6}, {0, 1}}, {{0, 4 * kStable}},
       {{true, 0, 0, false}, {false, 4, 10, true}}},
      {"two windows with a stretch between",
       stable10, {{0, 1}, {6 * kStable, 6 * kStable + 1}},
       {{0, 3 * kStable}, {6 * kStable, 9 * kStable}},
       {{true, 0, 0, false}, {false, 3, 6, false}, {false, 9, 10, true}}},
      {"a range in the middle",
       stable10, {{4 * kStable + 10, 5 * kStable + 10}}, {{4 * kStable, 8 * kStable}},
       {{true, 0, 4, false}, {false, 8, 10, true}}},
      {"unstable chunks keep the window open to the end",
       small5, {{0, 1}}, {{0, 5 * kSmall}}, {{true, 0, 0, false}, {true, 5, 5, true}}},
      {"range clipped at the file end",
       stable10, {{9 * kStable + 1, 100 * kStable}}, {{9 * kStable, 10 * kStable}},
       {{true, 0, 9, false}, {true, 10, 10, true}}},
  };
  for (const Case& c : cases) {
    std::uint64_t size = 0;
    for (const auto& ch : c.chunks) size += ch.second;
    // One segment spans the whole file and carries no verification entries, which is why the gap
    // list must come out empty below.
    const auto file = file_of_size({static_cast<std::uint32_t>(size)}, false);
    auto r = build_file_chunk_hashes_response(file, c.dirty, c.chunks);
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().to_string();
    EXPECT_EQ(r->file_size, size) << c.what;
    EXPECT_EQ(r->total_chunks, c.chunks.size()) << c.what;
    std::vector<FileRange> windows;
    for (const auto& w : r->windows) windows.push_back(w.dirty_byte_range);
    EXPECT_EQ(windows, c.windows) << c.what;
    ASSERT_EQ(r->hash_ranges.size(), c.stretches.size()) << c.what;
    for (std::size_t i = 0; i < c.stretches.size(); ++i) {
      const auto& [at_start, from, to, at_end] = c.stretches[i];
      EXPECT_TRUE(same_subtree(r->hash_ranges[i], subtree(at_start, c.chunks, from, to, at_end)))
          << c.what << " stretch " << i;
    }
    EXPECT_TRUE(r->gap_verification.empty()) << c.what;
  }
}

TEST(ChunkHashesResponseTest, GapVerificationListsSegmentsNoWindowTouches) {
  // Three segments of 2 stable chunks each; the window covers chunks 0..2 (segments 0 and 1).
  const auto chunks = chunks_of(std::vector<std::uint64_t>(6, kStable));
  // Segment 0 holds chunks 0 and 1, segment 1 holds 2 and 3, segment 2 holds 4 and 5. The window
  // ends at 3 * kStable, halfway through segment 1, and a partly covered segment counts as
  // touched, so just the entry of segment 2 is left.
  const std::uint32_t seg = 2 * kStable;
  const auto file = file_of_size({seg, seg, seg}, true, 3);
  auto r = build_file_chunk_hashes_response(file, {{0, 1}}, chunks);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  ASSERT_EQ(r->windows.size(), 1u);
  EXPECT_EQ(r->windows[0].dirty_byte_range, (FileRange{0, 3 * kStable}));
  EXPECT_EQ(r->gap_verification,
            (std::vector<api::HexMerkleHash>{{file.verification[2].verification_hash}}));
}

TEST(ChunkHashesResponseTest, RefusalsCarryTheirTexts) {
  const auto chunks = chunks_of({kStable, kStable});
  const auto file = file_of_size({2 * kStable}, false);
  struct Case {
    const char* what;
    core::MDBFileInfo file;
    std::vector<FileRange> dirty;
    std::vector<std::pair<core::DataHash, std::uint64_t>> chunks;
    std::string text;
  };
  // In the second row each range is dropped for its own reason: 5..5 is empty, 2 * kStable is
  // already the file's end, and 9..3 runs backwards. The third row has a valid range but no chunk
  // to place it in, hence another text.
  const std::vector<Case> cases = {
      {"no ranges", file, {}, chunks, "no valid dirty ranges"},
      {"empty and out-of-file ranges", file, {{5, 5}, {2 * kStable, 3 * kStable}, {9, 3}},
       chunks, "no valid dirty ranges"},
      {"no chunks", file, {{0, 10}}, {}, "dirty ranges do not overlap any chunks"},
      {"verification not 1:1", file_of_size({10, 10, 10}, true, 2), {{0, 5}},
       chunks_of({10, 10, 10}),
       "file_info has 2 verification entries but 3 segments; expected either zero or a 1:1 "
       "mapping"},
  };
  for (const Case& c : cases) {
    auto r = build_file_chunk_hashes_response(c.file, c.dirty, c.chunks);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_TRUE(r.error().is<ClientError::Other>()) << c.what;
    EXPECT_EQ(r.error().to_string(), c.text) << c.what;
  }
}

TEST(TagSetTest, LastUploadTagIsTheCurrentUnixSecondAndWritesAsCompactJson) {
  // Taken before the call and cut to whole seconds like the tag, so the stamp can equal it but not
  // precede it unless the system clock is set back. The 60 seconds allowed below absorb a slow
  // machine.
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const TagSet tags = last_upload_tag_set_now();
  ASSERT_EQ(tags.size(), 1u);
  EXPECT_EQ(tags[0].first, "last-upload");
  ASSERT_FALSE(tags[0].second.empty());
  // Checking for digits alone first means std::stoll reads the whole value instead of stopping at
  // a stray character.
  EXPECT_EQ(tags[0].second.find_first_not_of("0123456789"), std::string::npos);
  const long long stamped = std::stoll(tags[0].second);
  EXPECT_GE(stamped, before);
  EXPECT_LE(stamped, before + 60);

  // Tags are written as pairs in an array, in the given order and without spaces. A quote and a
  // backslash inside a value each gain a leading backslash.
  EXPECT_EQ(tag_set_json({{"a", "b"}, {"c", "d"}}), R"([["a","b"],["c","d"]])");
  EXPECT_EQ(tag_set_json({}), "[]");
  EXPECT_EQ(tag_set_json({{"q\"", "\\"}}), R"([["q\"","\\"]])");
}

}  // namespace
}  // namespace vek::simulation
