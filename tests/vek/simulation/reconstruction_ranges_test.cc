/*
 * Checks how a file record and an optional byte range become the terms to decode and the stored
 * byte ranges to fetch. The fixture supplies two small vorbs and a footer lookup that counts its
 * calls, so the tests can see results as well as which footers were needed. Terms keep file order,
 * while fetch ranges are merged per vorb. The last test starts from a hand-made result and turns
 * it into version 1, version 2 and batch answers, where exclusive byte ends become inclusive HTTP
 * ranges.
 */
#include "vek/simulation/reconstruction_ranges.h"

#include <gtest/gtest.h>

#include <map>

#include "sim_fixtures.h"
#include "vek/simulation/fetch_url.h"
#include "vek/simulation/simulated_answers.h"

namespace vek::simulation {
namespace {

using api::ChunkRange;
using api::ClientError;
using api::FileRange;
using testing::make_file;
using testing::make_vorb;
using testing::segment;
using testing::TestVorb;

class ReconstructionRangesTest : public ::testing::Test {
 protected:
  ReconstructionRangesTest() {
    // Chunks of 10, 20, 30, 40, 50, 60, 70, 80 bytes; stored with 8-byte headers.
    a_ = make_vorb({10, 20, 30, 40, 50, 60, 70, 80}, 1);
    b_ = make_vorb({5, 5, 5}, 2);
  }

  // The returned function captures this and must not outlive the fixture. It counts a call before
  // matching the hash, so lookups of unknown vorbs are counted too.
  FooterLookup lookup() {
    return [this](const core::DataHash& h) -> api::ClientResult<core::VorbObject> {
      ++lookups_[h];
      if (h == a_.hash()) return a_.footer;
      if (h == b_.hash()) return b_.footer;
      return common::err(ClientError(ClientError::VORBNotFound{h}));
    };
  }

  // Where chunk i of vorb a begins in its stored bytes.
  static std::uint64_t a_offset(std::uint32_t i) {
    // Stored size of chunk k is (k + 1) * 10 data bytes plus the 8-byte header, so a_offset(2) =
    // 18 + 28 = 46. The formula repeats the lengths given in the constructor, and both must change
    // together. Passing 8 gives the end of all chunks, 360 + 64 = 424.
    std::uint64_t off = 0;
    for (std::uint32_t k = 0; k < i; ++k) off += (k + 1) * 10 + 8;
    return off;
  }

  TestVorb a_, b_;
  std::map<core::DataHash, int> lookups_;
};

TEST_F(ReconstructionRangesTest, EmptyFileAndRangesAtOrPastTheEnd) {
  const auto empty = make_file(testing::hash_of(1), {});
  const auto file = make_file(testing::hash_of(2), {segment(a_, 0, 2)});  // 30 bytes
  struct Case {
    const char* what;
    const core::MDBFileInfo* file;
    std::optional<FileRange> range;
    bool answered;
  };
  // A start equal to the file size is refused for a file with data, yet start 0 of an empty file
  // is answered with no terms. Being out of range is not an error: the result is ok and holds no
  // value.
  const std::vector<Case> cases = {
      {"empty file, whole", &empty, std::nullopt, true},
      {"empty file, from 0", &empty, FileRange{0, 10}, true},
      {"empty file, from 1", &empty, FileRange{1, 10}, false},
      {"at the file size", &file, FileRange{30, 40}, false},
      {"past the file size", &file, FileRange{31, 40}, false},
  };
  for (const Case& c : cases) {
    auto r = compute_reconstruction_ranges(*c.file, c.range, lookup());
    ASSERT_TRUE(r.ok()) << c.what;
    ASSERT_EQ(r->has_value(), c.answered) << c.what;
    if (c.answered) {
      EXPECT_EQ((*r)->offset_into_first_range, 0u);
      EXPECT_TRUE((*r)->terms.empty());
      EXPECT_TRUE((*r)->ranges.empty());
    }
  }
  // None of these answers may need a footer, since the sizes in the file record are enough to
  // decide them.
  EXPECT_TRUE(lookups_.empty());
}

TEST_F(ReconstructionRangesTest, RangeInsideOneChunkGivesThatChunkAndTheOffsetIntoIt) {
  // Segments: a[0,3) = 60 bytes at 0, a[3,5) = 90 bytes at 60. Chunk 4 spans [100, 150).
  const auto file = make_file(testing::hash_of(3), {segment(a_, 0, 3), segment(a_, 3, 5)});
  // The second segment starts at file byte 60 with the 40 bytes of chunk 3, so chunk 4 starts at
  // 100 and the request begins 10 bytes into it. In the stored form that chunk lies at [132, 190).
  auto r = compute_reconstruction_ranges(file, FileRange{110, 120}, lookup());
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->has_value());
  const ReconstructionRanges& rr = **r;
  ASSERT_EQ(rr.terms.size(), 1u);
  EXPECT_EQ(rr.terms[0].hash.hash, a_.hash());
  EXPECT_EQ(rr.terms[0].range, (ChunkRange{4, 5}));
  EXPECT_EQ(rr.terms[0].unpacked_length, 50u);
  EXPECT_EQ(rr.offset_into_first_range, 10u);
  ASSERT_EQ(rr.ranges.size(), 1u);
  EXPECT_EQ(rr.ranges.at(a_.hash()),
            (std::vector<MergedRange>{{ChunkRange{4, 5}, a_offset(4), a_offset(5)}}));
  // The first segment ends at 60, before the range: its footer is never needed.
  EXPECT_EQ(lookups_[a_.hash()], 1);
}

TEST_F(ReconstructionRangesTest, TrimsWholeChunksAtBothEndsAndKeepsBoundaryChunks) {
  // One segment a[0,8) = 360 bytes; chunk ends: 10 30 60 100 150 210 280 360.
  const auto file = make_file(testing::hash_of(4), {segment(a_, 0, 8)});
  struct Case {
    FileRange range;
    ChunkRange chunks;
    std::uint32_t bytes;
    std::uint64_t offset;
  };
  // The offset is the requested start minus the start of the first kept chunk: for {359, 360}
  // chunk 7 starts at 280, giving 79. Lengths count whole chunks, so {9, 31} yields 10 + 20 + 30 =
  // 60 bytes for a request of 22. An end past the file is cut to its size.
  const std::vector<Case> cases = {
      {{0, 360}, {0, 8}, 360, 0},
      {{0, 1000}, {0, 8}, 360, 0},
      {{10, 30}, {1, 2}, 20, 0},    // exactly chunk 1
      {{9, 31}, {0, 3}, 60, 9},     // touches chunks 0 and 2 by one byte each
      {{60, 150}, {3, 5}, 90, 0},   // ends exactly at a boundary: chunk 5 dropped
      {{359, 360}, {7, 8}, 80, 79},
  };
  for (const Case& c : cases) {
    auto r = compute_reconstruction_ranges(file, c.range, lookup());
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(r->has_value());
    ASSERT_EQ((*r)->terms.size(), 1u) << c.range.debug();
    EXPECT_EQ((*r)->terms[0].range, c.chunks) << c.range.debug();
    EXPECT_EQ((*r)->terms[0].unpacked_length, c.bytes) << c.range.debug();
    EXPECT_EQ((*r)->offset_into_first_range, c.offset) << c.range.debug();
    EXPECT_EQ((*r)->ranges.at(a_.hash()),
              (std::vector<MergedRange>{
                  {c.chunks, a_offset(c.chunks.start), a_offset(c.chunks.end)}}));
  }
}

TEST_F(ReconstructionRangesTest, TermsOfOneVorbMergeWhenTheirChunksTouchOrOverlap) {
  struct Case {
    const char* what;
    std::vector<core::FileDataSequenceEntry> segments;
    std::vector<MergedRange> merged;
  };
  // Merging looks at one vorb at a time, so the segment of vorb b in the first case does not keep
  // its neighbours apart. In the third case [0, 2), [1, 5) and [4, 6) join into [0, 6) although
  // the file names them in another order. Chunk 5 is never fetched in the gap case.
  const std::vector<Case> cases = {
      {"touching", {segment(a_, 0, 5), segment(b_, 0, 3), segment(a_, 5, 8)},
       {{ChunkRange{0, 8}, 0, a_offset(8)}}},
      {"gap of one chunk", {segment(a_, 0, 5), segment(a_, 6, 8)},
       {{ChunkRange{0, 5}, 0, a_offset(5)}, {ChunkRange{6, 8}, a_offset(6), a_offset(8)}}},
      {"out of order and overlapping",
       {segment(a_, 4, 6), segment(a_, 0, 2), segment(a_, 1, 5)},
       {{ChunkRange{0, 6}, 0, a_offset(6)}}},
      {"repeated", {segment(a_, 2, 3), segment(a_, 2, 3)},
       {{ChunkRange{2, 3}, a_offset(2), a_offset(3)}}},
  };
  for (const Case& c : cases) {
    const auto file = make_file(testing::hash_of(5), c.segments);
    auto r = compute_reconstruction_ranges(file, std::nullopt, lookup());
    ASSERT_TRUE(r.ok()) << c.what;
    ASSERT_TRUE(r->has_value()) << c.what;
    // One term per segment, in file order; only fetch ranges merge.
    ASSERT_EQ((*r)->terms.size(), c.segments.size()) << c.what;
    for (std::size_t i = 0; i < c.segments.size(); ++i) {
      EXPECT_EQ((*r)->terms[i].hash.hash, c.segments[i].vorb_hash) << c.what;
      EXPECT_EQ((*r)->terms[i].range, (ChunkRange{c.segments[i].chunk_index_start,
                                                  c.segments[i].chunk_index_end}))
          << c.what;
    }
    EXPECT_EQ((*r)->ranges.at(a_.hash()), c.merged) << c.what;
  }
}

TEST_F(ReconstructionRangesTest, FooterErrorsEndTheComputation) {
  const auto missing = testing::hash_of(99);
  // The first segment resolves and the second does not, so one unknown vorb fails the whole
  // result. The fields follow the order used by segment(): hash, 0, byte count, first chunk, end
  // chunk.
  const auto file = make_file(testing::hash_of(6), {segment(a_, 0, 1),
                                                    {missing, 0, 10, 0, 1}});
  auto r = compute_reconstruction_ranges(file, std::nullopt, lookup());
  ASSERT_FALSE(r.ok());
  ASSERT_TRUE(r.error().is<ClientError::VORBNotFound>());
  EXPECT_EQ(r.error().get_if<ClientError::VORBNotFound>()->hash, missing);

  // A segment naming chunks the footer does not have.
  const auto beyond = make_file(testing::hash_of(7), {{a_.hash(), 0, 100, 7, 9}});
  // Vorb a has chunks 0 to 7, so an end of 9 lies beyond its footer. The range falls inside the
  // 100 bytes the segment claims, which makes the footer necessary.
  auto f = compute_reconstruction_ranges(beyond, FileRange{50, 60}, lookup());
  ASSERT_FALSE(f.ok());
  EXPECT_TRUE(f.error().is<ClientError::FormatError>()) << f.error().to_string();
}

TEST(SimulatedAnswersTest, VersionOneAndTwoAnswersFromMergedRanges) {
  const core::DataHash vorb = testing::hash_of(10);
  ReconstructionRanges rr;
  rr.offset_into_first_range = 3;
  rr.terms.push_back({api::HexMerkleHash{vorb}, 100, ChunkRange{0, 2}});
  rr.ranges[vorb] = {{ChunkRange{0, 2}, 0, 1000}, {ChunkRange{4, 6}, 2000, 2100}};

  // The callback that builds URLs sees the exclusive end, here 1000, while the url_range beside it
  // carries the inclusive 999.
  auto v1 = to_v1_response(rr, [](const core::DataHash& h, const MergedRange& m) {
    return h.hex() + ":" + std::to_string(m.byte_start) + ":" + std::to_string(m.byte_end);
  });
  EXPECT_EQ(v1.offset_into_first_range, 3u);
  EXPECT_EQ(v1.terms, rr.terms);
  ASSERT_EQ(v1.fetch_info.at(vorb).size(), 2u);
  EXPECT_EQ(v1.fetch_info.at(vorb)[0],
            (api::VorbReconstructionFetchInfo{ChunkRange{0, 2}, vorb.hex() + ":0:1000",
                                              api::HttpRange{0, 999}}));
  EXPECT_EQ(v1.fetch_info.at(vorb)[1].url_range, (api::HttpRange{2000, 2099}));

  const Instant issued = std::chrono::steady_clock::now();
  // With no practical limit both ranges share one URL; with a limit of 1 each range gets its own.
  for (std::uint64_t per_fetch : {UINT64_MAX, std::uint64_t{1}}) {
    auto v2 = to_v2_response(rr, per_fetch, issued);
    const auto& fetches = v2.vorbs.at(vorb);
    ASSERT_EQ(fetches.size(), per_fetch == 1 ? 2u : 1u);
    std::vector<api::VorbRangeDescriptor> all;
    for (const auto& f : fetches) {
      // The URL must carry the same inclusive byte ranges, in the same order, as the descriptors
      // sent with it.
      auto parsed = parse_v2_fetch_url(f.url);
      ASSERT_TRUE(parsed.ok());
      ASSERT_EQ(parsed->ranges.size(), f.ranges.size());
      for (std::size_t i = 0; i < f.ranges.size(); ++i) {
        EXPECT_EQ(parsed->ranges[i].first, f.ranges[i].bytes.start);
        EXPECT_EQ(parsed->ranges[i].second, f.ranges[i].bytes.end);
      }
      all.insert(all.end(), f.ranges.begin(), f.ranges.end());
    }
    // Joined in order, the fetches give the same descriptors whichever limit was used.
    EXPECT_EQ(all, (std::vector<api::VorbRangeDescriptor>{
                       {ChunkRange{0, 2}, api::HttpRange{0, 999}},
                       {ChunkRange{4, 6}, api::HttpRange{2000, 2099}}}));
  }

  // Three additions of two fetch infos each make 6, while the file added twice still takes a
  // single key.
  api::BatchQueryReconstructionResponse batch;
  add_to_batch(batch, testing::hash_of(20), v1);
  add_to_batch(batch, testing::hash_of(21), v1);
  add_to_batch(batch, testing::hash_of(20), v1);
  EXPECT_EQ(batch.files.size(), 2u);
  // Fetch infos of every file are concatenated, duplicates kept.
  EXPECT_EQ(batch.fetch_info.at(vorb).size(), 6u);
}

}  // namespace
}  // namespace vek::simulation
