// Vorb blocks of the stores read straight from memory or disk are cut into smaller blocks at
// chunk boundaries, and their terms with them, each piece naming the stored bytes of its own
// chunks: the terms still rebuild the file (or range) byte for byte, a term that starts or
// ends inside a chunk keeps its skip and its end, and a refresh of the URLs finds every piece
// again.
#include "vek/data/direct_read_blocks.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/test_cas_content.h"
#include "vek/data/file_term.h"
#include "vek/runtime/context/vek_context.h"
#include "vek/simulation/local_client.h"
#include "vek/simulation/memory_client.h"

namespace vek::data {
namespace {

using api::ChunkRange;
using api::FileRange;

constexpr size_t kCutChunkBytes = 4096;
constexpr size_t kCutChunksPerVorb = 16;  // 64 KiB vorbs

enum class DirectStore { kMemory, kLocal };

std::string direct_store_name(const ::testing::TestParamInfo<DirectStore>& info) {
  return info.param == DirectStore::kMemory ? "Memory" : "Local";
}

class DirectReadBlocksTest : public ::testing::TestWithParam<DirectStore> {
 protected:
  void SetUp() override {
    auto ctx = runtime::VekContext::with_config(config::VekConfig{});
    ASSERT_TRUE(ctx.ok());
    context_ = std::move(ctx).value();
    const auto data = test_support::cas_test_bytes(200 * 1024 + 777, 31);
    big_ = &content_.add_file_from_bytes(data, kCutChunkBytes, kCutChunksPerVorb);
    // Terms of the first vorb that overlap: chunks [0, 6), [4, 10), then [10, 16).
    const core::DataHash first = big_->record.segments.front().vorb_hash;
    overlapping_ = &content_.add_file({{first, 0, 6}, {first, 4, 10}, {first, 10, 16}});

    if (GetParam() == DirectStore::kMemory) {
      auto memory = simulation::MemoryClient::create(context_);
      ASSERT_TRUE(memory.ok());
      client_ = *memory;
    } else {
      auto local = simulation::LocalClient::create(dir_.path() / "vek" / "vorbs", context_);
      ASSERT_TRUE(local.ok());
      client_ = *local;
    }
    auto loaded = content_.upload_to(*client_);
    ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
  }

  FileTermBlock term_block(const test_support::CasFile& file, FileRange range,
                           uint64_t block_bytes) {
    auto built = retrieve_file_term_block(*client_, false, file.hash, range, {}, block_bytes);
    EXPECT_TRUE(built.ok()) << (built.ok() ? "" : built.error().to_string());
    EXPECT_TRUE(built.ok() && built->has_value());
    return built.ok() && built->has_value() ? std::move(**built) : FileTermBlock{};
  }

  // Every term's bytes through its own data task, in order.
  std::vector<uint8_t> rebuild(const FileTermBlock& block) {
    std::vector<TermDataSource> sources;
    for (const FileTerm& term : block.terms) {
      sources.push_back(term.get_data_task(
          *context_.runtime,
          VorbDownload{
              .client = client_, .progress = nullptr, .on_failure = {}, .writer = nullptr}));
    }
    std::vector<uint8_t> out;
    for (auto& source : sources) {
      auto bytes = source({});
      EXPECT_TRUE(bytes.ok()) << bytes.error().to_string();
      if (!bytes.ok()) return {};
      out.insert(out.end(), bytes->span().begin(), bytes->span().end());
    }
    return out;
  }

  test_support::TempDir dir_{"vek-direct-blocks"};
  runtime::VekContext context_;
  test_support::TestCasContent content_;
  const test_support::CasFile* big_ = nullptr;
  const test_support::CasFile* overlapping_ = nullptr;
  std::shared_ptr<api::Client> client_;
};

// The distinct blocks of a term block, in the order of their first term.
std::vector<std::shared_ptr<VorbBlock>> distinct_blocks(const FileTermBlock& block) {
  std::vector<std::shared_ptr<VorbBlock>> out;
  std::set<const VorbBlock*> seen;
  for (const FileTerm& term : block.terms) {
    if (seen.insert(term.vorb_block.get()).second) out.push_back(term.vorb_block);
  }
  return out;
}

TEST_P(DirectReadBlocksTest, BlocksAreCutIntoPiecesThatStillRebuildTheFile) {
  const FileTermBlock whole = term_block(*big_, FileRange{0, big_->bytes.size()}, 0);
  const FileTermBlock cut = term_block(*big_, FileRange{0, big_->bytes.size()}, 12 * 1024);
  const auto whole_blocks = distinct_blocks(whole);
  const auto pieces = distinct_blocks(cut);
  // One term per vorb, each reading the whole vorb: cut with its block.
  ASSERT_EQ(whole.terms.size(), big_->record.segments.size());
  ASSERT_EQ(whole_blocks.size(), big_->record.segments.size());
  ASSERT_GT(pieces.size(), 2 * whole_blocks.size());
  EXPECT_EQ(cut.terms.size(), pieces.size());

  // The pieces of each vorb cover its whole range, one after another, each about the size
  // asked for, and fetch the same stored bytes between them.
  std::map<core::DataHash, std::vector<ChunkRange>> ranges;
  for (const auto& piece : pieces) {
    ASSERT_EQ(piece->chunk_ranges().size(), 1u);
    ASSERT_TRUE(piece->size().has_value());
    EXPECT_LE(*piece->size(), 12u * 1024 + kCutChunkBytes);
    ranges[piece->vorb_hash()].push_back(piece->chunk_ranges().front());
  }
  for (const auto& block : whole_blocks) {
    const auto& got = ranges[block->vorb_hash()];
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front().start, block->chunk_ranges().front().start);
    EXPECT_EQ(got.back().end, block->chunk_ranges().front().end);
    for (size_t i = 1; i < got.size(); ++i) EXPECT_EQ(got[i].start, got[i - 1].end);
  }
  EXPECT_EQ(cut.transfer_bytes, whole.transfer_bytes);
  EXPECT_EQ(cut.covered, whole.covered);
  // The terms follow one another through the file.
  for (size_t i = 1; i < cut.terms.size(); ++i) {
    EXPECT_EQ(cut.terms[i].byte_range.start, cut.terms[i - 1].byte_range.end);
  }

  EXPECT_EQ(rebuild(cut), big_->bytes);
}

// Terms reading the same chunks are cut alike, and share the pieces they both read.
TEST_P(DirectReadBlocksTest, OverlappingTermsAreCutAlike) {
  const FileTermBlock cut = term_block(*overlapping_, FileRange{0, overlapping_->bytes.size()}, 1);
  ASSERT_EQ(cut.terms.size(), 18u);  // one per chunk read
  const auto pieces = distinct_blocks(cut);
  EXPECT_EQ(pieces.size(), 16u);
  // Chunk 4 is read by the first term and by the second.
  EXPECT_EQ(cut.terms[4].vorb_block, cut.terms[6].vorb_block);
  EXPECT_EQ(cut.terms[4].vorb_block->chunk_ranges(), (std::vector<ChunkRange>{{4, 5}}));
  for (const FileTerm& term : cut.terms) EXPECT_EQ(term.chunk_position, 0u);
  EXPECT_EQ(rebuild(cut), overlapping_->bytes);
}

// A range that starts and ends inside chunks: its first term starts past its first chunk's
// start and its last ends before its last chunk's end. They are cut too, each piece keeping
// some of their bytes: the first piece keeps the skip, the last one the end.
TEST_P(DirectReadBlocksTest, TermsCutShortAtEitherEndAreCutWhereAPieceKeepsBytes) {
  const size_t size = big_->bytes.size();
  const FileRange range{1000, size - 1000};
  const FileTermBlock whole = term_block(*big_, range, 0);
  ASSERT_GE(whole.terms.size(), 2u);
  ASSERT_EQ(whole.terms.front().skip, 1000u);
  const FileTermBlock cut = term_block(*big_, range, 1);
  ASSERT_GT(cut.terms.size(), whole.terms.size());
  for (size_t i = 0; i < cut.terms.size(); ++i) {
    const FileTerm& term = cut.terms[i];
    EXPECT_EQ(term.chunk_range.end - term.chunk_range.start, 1u) << i;
    EXPECT_EQ(term.skip, i == 0 ? 1000u : 0u) << i;
    EXPECT_GT(term.size(), 0u) << i;
    if (i > 0) {
      EXPECT_EQ(term.byte_range.start, cut.terms[i - 1].byte_range.end) << i;
    }
  }
  EXPECT_EQ(cut.terms.front().size(), kCutChunkBytes - 1000);
  EXPECT_EQ(cut.terms.back().byte_range.end, range.end);
  EXPECT_EQ(cut.covered, range);
  EXPECT_EQ(cut.transfer_bytes, whole.transfer_bytes);
  EXPECT_EQ(rebuild(cut),
            std::vector<uint8_t>(big_->bytes.begin() + 1000, big_->bytes.end() - 1000));
}

// A refresh asks for the term block again and must find every piece's byte range in the new
// answer: the answer is cut the same way as the first one.
TEST_P(DirectReadBlocksTest, ARefreshFindsEveryPieceAgain) {
  const FileTermBlock cut = term_block(*big_, FileRange{0, big_->bytes.size()}, 12 * 1024);
  ASSERT_FALSE(cut.terms.empty());
  const auto& urls = cut.terms.front().urls;
  const size_t count = urls->url_count();
  const auto before = urls->version();
  auto refreshed = urls->refresh_retrieval_urls(*client_, false, before, {});
  ASSERT_TRUE(refreshed.ok()) << refreshed.error().to_string();
  EXPECT_NE(urls->version(), before);
  EXPECT_EQ(urls->url_count(), count);
  EXPECT_EQ(rebuild(cut), big_->bytes);
}

// A block whose chunks are not all read (a gap between its terms) stays whole: a piece that no
// term reads would never be fetched, though the term block's transfer counts its bytes.
TEST(DirectReadBlocksCutTest, ABlockWithChunksNoTermReadsStaysWhole) {
  core::VorbObject footer;
  footer.info.vorb_hash = core::compute_data_hash(std::string_view("vorb with a gap"));
  footer.info.num_chunks = 4;
  for (int i = 0; i < 4; ++i) {
    footer.info.chunk_hashes.push_back(core::compute_data_hash(std::string(1, char('a' + i))));
  }
  footer.info.chunk_boundary_offsets = {110, 220, 330, 440};
  footer.info.unpacked_chunk_offsets = {100, 200, 300, 400};
  const core::DataHash vorb = footer.info.vorb_hash;
  auto lookup = [&](const core::DataHash&) -> api::ClientResult<core::VorbObject> {
    return footer;
  };
  // Terms reading chunk 0 and chunk 3 of one fetched range [0, 4), or chunks 0 to 3 whole.
  auto parts_with = [&](std::vector<ChunkRange> terms) {
    TermBlockParts parts;
    parts.urls.push_back(RetrievalUrl{"local-url", {api::HttpRange{0, 439}}, vorb});
    parts.vorb_blocks.push_back(
        std::make_shared<VorbBlock>(vorb, std::vector<ChunkRange>{{0, 4}}, 0));
    uint64_t position = 0;
    for (const ChunkRange& t : terms) {
      const uint64_t length = 100u * (t.end - t.start);
      parts.vorb_blocks[0]->add_reference({t.start, t.end, length});
      parts.entries.push_back(
          FileTermEntry{0, FileRange{position, position + length}, t, t.start, 0});
      position += length;
    }
    return parts;
  };

  TermBlockParts gap = parts_with({{0, 1}, {3, 4}});
  split_blocks_for_direct_reads(gap, lookup, 1);
  EXPECT_EQ(gap.vorb_blocks.size(), 1u);
  EXPECT_EQ(gap.urls.front().ranges, (std::vector<api::HttpRange>{{0, 439}}));
  EXPECT_EQ(gap.entries.size(), 2u);

  // The same block read whole is cut, each piece fetching its own chunk's stored bytes.
  TermBlockParts whole = parts_with({{0, 4}});
  split_blocks_for_direct_reads(whole, lookup, 1);
  ASSERT_EQ(whole.vorb_blocks.size(), 4u);
  ASSERT_EQ(whole.entries.size(), 4u);
  std::vector<api::HttpRange> fetched;
  for (const FileTermEntry& entry : whole.entries) {
    const VorbBlock& piece = *whole.vorb_blocks[entry.vorb_block_index];
    fetched.push_back(whole.urls[piece.url_index()].ranges.front());
    EXPECT_EQ(entry.byte_range.end - entry.byte_range.start, 100u);
  }
  EXPECT_EQ(fetched, (std::vector<api::HttpRange>{{0, 109}, {110, 219}, {220, 329}, {330, 439}}));
}

INSTANTIATE_TEST_SUITE_P(Stores, DirectReadBlocksTest,
                         ::testing::Values(DirectStore::kMemory, DirectStore::kLocal),
                         direct_store_name);

}  // namespace
}  // namespace vek::data
