/*
 * Checks a vorb whose chunk contents are generated from seed and length pairs. The byte generator
 * is first pinned to known hex strings. A fixture then builds one vorb of four chunks and
 * serializes it whole. One test parses that whole form back with the core readers, and another
 * uses it as the reference for partial ranges. The slice test alone could not tell a wrong whole
 * form from a right one, so the two belong together.
 */
#include "vek/simulation/random_vorb.h"

#include <gtest/gtest.h>

#include "vek/core/chunk_reader.h"
#include "vek/core/io.h"

namespace vek::simulation {
namespace {

// The high nibble is printed first, so the string reads in the order of the stream.
std::string hex(const std::vector<std::uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

TEST(RandomVorbTest, ChunkDataIsTheSeededXoshiroStreamLittleEndian) {
  const std::vector<std::tuple<std::uint64_t, std::uint32_t, std::string>> cases = {
      {0, 0, ""},
      // The 8 bytes of the first output, then the 5 lowest bytes of the second.
      {0, 13, "df230b49615d175307d580c33d"},
      {42, 20, "9f6876444f4d76d091376f5774419e518ced240c"},
  };
  for (const auto& [seed, length, expected] : cases) {
    EXPECT_EQ(hex(RandomVorb::generate_chunk_data_from_seed(seed, length)), expected) << seed;
  }
  // A longer stream begins with the shorter one.
  auto long_data = RandomVorb::generate_chunk_data_from_seed(42, 1000);
  // The brace pair of iterators builds a vector of the first 20 bytes, the length used by the
  // third case.
  EXPECT_EQ(hex({long_data.begin(), long_data.begin() + 20}), std::get<2>(cases[2]));
}

class RandomVorbRangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto v = RandomVorb::create({{1, 100}, {2, 37}, {3, 1}, {4, 250}});
    // A fatal failure here makes gtest skip the test body, so the tests may dereference vorb_
    // without checking it.
    ASSERT_TRUE(v.ok()) << v.error().to_string();
    vorb_.emplace(std::move(*v));
    whole_ = vorb_->get_serialized_range(0, UINT64_MAX);
  }
  std::optional<RandomVorb> vorb_;
  std::vector<std::uint8_t> whole_;
};

TEST_F(RandomVorbRangeTest, WholeFormIsAValidVorbWithItsOwnFooter) {
  const std::uint64_t n = 4;
  // For n = 4 this is 388 data bytes, 32 of chunk headers and 256 for the rest, 676 in all.
  EXPECT_EQ(vorb_->total_size(), (100 + 37 + 1 + 250) + 8 * n + 96 + 32 * n + 4 * n + 4 * n);
  ASSERT_EQ(whole_.size(), vorb_->total_size());

  core::SliceReader footer_reader(whole_);
  auto footer = core::VorbObject::deserialize(footer_reader);
  ASSERT_TRUE(footer.ok()) << footer.error().to_string();
  EXPECT_EQ(footer->info, vorb_->get_vorb_object().info);
  EXPECT_EQ(footer->info_length, vorb_->get_vorb_object().info_length);
  EXPECT_EQ(footer->info.vorb_hash, vorb_->hash());

  auto [cstart, cend] = *footer->get_byte_offset(0, 4);
  core::SliceReader chunk_reader(
      std::span<const std::uint8_t>(whole_).subspan(cstart, cend - cstart));
  auto decoded = core::deserialize_chunks(chunk_reader);
  ASSERT_TRUE(decoded.ok()) << decoded.error().to_string();
  std::vector<std::uint8_t> expected;
  for (const auto& c : vorb_->chunks()) {
    auto d = RandomVorb::generate_chunk_data_from_seed(c.seed, c.length);
    expected.insert(expected.end(), d.begin(), d.end());
    EXPECT_EQ(c.hash, core::compute_data_hash(d));
  }
  EXPECT_EQ(decoded->data, expected);
  // Running totals of the uncompressed lengths: 100, then 100 + 37 = 137, then 138, then 388.
  // There is one more offset than there are chunks.
  EXPECT_EQ(decoded->chunk_offsets, (std::vector<std::uint32_t>{0, 100, 137, 138, 388}));
}

TEST_F(RandomVorbRangeTest, EveryRangeIsTheMatchingSliceOfTheWholeForm) {
  const std::uint64_t total = whole_.size();
  const std::uint64_t footer_start = total - vorb_->get_vorb_object().info_length - 4;
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> cases = {
      {0, 8},                          // the first chunk's header
      {8, 108},                        // the first chunk's data
      {50, footer_start + 10},         // inside a chunk to inside the footer
      {108, 108 + 45},                 // exactly the second chunk
      {footer_start, total},           // footer only
      {total - 4, total},              // the footer's length
      {total - 2, total + 100},        // end past the total
      {0, total},
  };
  for (const auto& [start, end] : cases) {
    const auto got = vorb_->get_serialized_range(start, end);
    // The expected slice is clamped by hand: for {total - 2, total + 100} it holds the last 2
    // bytes. Each start must stay at or below stop, or the iterator pair below would be invalid,
    // so reversed and out-of-range requests are tested apart.
    const std::uint64_t stop = std::min(end, total);
    EXPECT_EQ(got, std::vector<std::uint8_t>(whole_.begin() + start, whole_.begin() + stop))
        << start << ".." << end;
  }
  const auto header = vorb_->get_serialized_range(0, 8);
  // The length 100 appears twice, lowest byte first, because the stored and the unpacked size are
  // equal.
  EXPECT_EQ(header, (std::vector<std::uint8_t>{0, 100, 0, 0, 0, 100, 0, 0}));
  EXPECT_TRUE(vorb_->get_serialized_range(10, 10).empty());
  EXPECT_TRUE(vorb_->get_serialized_range(20, 10).empty());
  EXPECT_TRUE(vorb_->get_serialized_range(total, total + 5).empty());
}

TEST(RandomVorbTest, CreationRefusesNoChunksAndOversizedChunks) {
  EXPECT_FALSE(RandomVorb::create({}).ok());
  // The fixture shows that 250 bytes are accepted, so the limit lies somewhere between that and
  // 200,000.
  EXPECT_FALSE(RandomVorb::create({{1, 200'000}}).ok());
}

}  // namespace
}  // namespace vek::simulation
