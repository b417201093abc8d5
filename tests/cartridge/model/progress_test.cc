#include "cartridge/model/progress.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

namespace cartridge {
namespace {

using namespace std::chrono_literals;
using Instant = ProgressInfo::Instant;

TEST(FormatBytesTest, Table) {
  struct Case {
    uint64_t bytes;
    const char* text;
  };
  const Case cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},  // the unit is chosen before rounding
      {1048576, "1.0 MB"},
      {5ull << 30, "5.0 GB"},
      {1ull << 40, "1.0 TB"},
      {1ull << 50, "1024.0 TB"},  // TB is the last unit
      {UINT64_MAX, "16777216.0 TB"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_bytes(c.bytes), c.text) << c.bytes;
}

// A record created at t0 for file 1 of 4 with 100 bytes of 1000 already present.
class ProgressInfoTest : public ::testing::Test {
 protected:
  Instant t0 = Instant() + 1000s;

  ProgressInfo make(std::optional<uint64_t> file_bytes, std::optional<uint64_t> total_bytes) {
    return ProgressInfo("owner/m", t0 - 5s, "b.gguf", t0 - 1s, file_bytes, 1, 4, total_bytes, 100,
                        t0);
  }
};

TEST_F(ProgressInfoTest, CreationStartsTheMeasurement) {
  ProgressInfo p = make(200, 1000);
  EXPECT_EQ(p.model_id, "owner/m");
  EXPECT_EQ(p.current_file, "b.gguf");
  EXPECT_EQ(p.measure_started_at, t0);
  EXPECT_EQ(p.model_started_at, t0 - 5s);
  EXPECT_EQ(p.file_started_at, t0 - 1s);
  EXPECT_EQ(p.downloaded_bytes, 100u);
  EXPECT_EQ(p.measure_base_bytes, 100u);
  EXPECT_EQ(p.current_file_downloaded_bytes, 0u);
  EXPECT_EQ(p.segment_start, 0u);
  EXPECT_EQ(p.segment_end, 0u);
  EXPECT_EQ(p.speed_bps, 0.0);
  EXPECT_EQ(p.overall_progress, 0.0);
  EXPECT_FALSE(p.eta);
}

TEST_F(ProgressInfoTest, UpdateWithKnownTotal) {
  ProgressInfo p = make(200, 1000);
  p.update_at(0, t0);  // no time has passed: speed and estimate stay
  EXPECT_EQ(p.speed_bps, 0.0);
  EXPECT_DOUBLE_EQ(p.overall_progress, 0.1);
  EXPECT_FALSE(p.eta);

  p.update_at(200, t0 + 2s);
  EXPECT_EQ(p.current_file_downloaded_bytes, 200u);
  EXPECT_EQ(p.downloaded_bytes, 300u);
  // Bytes present before the measurement do not count towards the speed.
  EXPECT_DOUBLE_EQ(p.speed_bps, 100.0);
  EXPECT_DOUBLE_EQ(p.overall_progress, 0.3);
  ASSERT_TRUE(p.eta);
  EXPECT_EQ(*p.eta, 7s);

  // More bytes than announced: the fraction exceeds 1, the estimate is 0.
  p.update_at(1000, t0 + 4s);
  EXPECT_DOUBLE_EQ(p.overall_progress, 1.3);
  ASSERT_TRUE(p.eta);
  EXPECT_EQ(*p.eta, 0s);
}

TEST_F(ProgressInfoTest, UnknownTotalFollowsTheFileCount) {
  ProgressInfo p = make(200, std::nullopt);
  p.update_at(100, t0 + 1s);
  EXPECT_DOUBLE_EQ(p.overall_progress, (0.5 + 1) / 4);
  EXPECT_GT(p.speed_bps, 0.0);
  EXPECT_FALSE(p.eta);
  p.update_at(300, t0 + 2s);  // the file's fraction is capped at 1
  EXPECT_DOUBLE_EQ(p.overall_progress, 2.0 / 4);

  // A file of unknown size contributes 0 until it completes.
  ProgressInfo unknown = make(std::nullopt, std::nullopt);
  unknown.update_at(500, t0 + 1s);
  EXPECT_DOUBLE_EQ(unknown.overall_progress, 1.0 / 4);

  // A zero total counts as unknown for the fraction; the estimate is then 0.
  ProgressInfo zero = make(200, 0);
  zero.update_at(100, t0 + 1s);
  EXPECT_DOUBLE_EQ(zero.overall_progress, (0.5 + 1) / 4);
  ASSERT_TRUE(zero.eta);
  EXPECT_EQ(*zero.eta, 0s);
}

TEST_F(ProgressInfoTest, NoFilesKeepsTheFraction) {
  ProgressInfo p("m", t0, "f", t0, std::nullopt, 0, 0, std::nullopt, 0, t0);
  p.overall_progress = 0.25;
  p.update_at(10, t0 + 1s);
  EXPECT_EQ(p.overall_progress, 0.25);
}

TEST_F(ProgressInfoTest, HopelessEstimateIsLeftAbsent) {
  // One byte in 100 days against an exabyte still to come: far beyond any
  // representable or useful estimate.
  ProgressInfo p("m", t0, "f", t0, std::nullopt, 0, 1, uint64_t{1} << 60, 0, t0);
  p.update_at(1, t0 + 24h * 100);
  EXPECT_GT(p.speed_bps, 0.0);
  EXPECT_FALSE(p.eta);

  // A reasonable estimate replaces nothing stale: once hopeless, it is cleared.
  ProgressInfo q = make(200, 1000);
  q.update_at(100, t0 + 1s);
  ASSERT_TRUE(q.eta);
  q.total_bytes = UINT64_MAX;
  q.update_at(0, t0 + 24h * 1000);
  EXPECT_FALSE(q.eta);
}

TEST_F(ProgressInfoTest, CountersSaturateInsteadOfWrapping) {
  ProgressInfo p = make(200, 1000);
  p.update_at(UINT64_MAX, t0 + 1s);
  p.update_at(5, t0 + 2s);
  EXPECT_EQ(p.downloaded_bytes, UINT64_MAX);
  EXPECT_EQ(p.current_file_downloaded_bytes, UINT64_MAX);
}

TEST_F(ProgressInfoTest, SegmentProgress) {
  ProgressInfo p = make(200, 1000);
  p.segment_start = 0;
  p.segment_end = 199;
  p.update_at(50, t0 + 1s);
  EXPECT_DOUBLE_EQ(*p.current_segment_progress(), 0.25);

  // A resumed segment counts from its start; bytes before it count as 0.
  p.segment_start = 100;
  EXPECT_DOUBLE_EQ(*p.current_segment_progress(), 0.0);
  p.update_at(100, t0 + 2s);
  EXPECT_DOUBLE_EQ(*p.current_segment_progress(), 0.5);
  p.update_at(500, t0 + 3s);
  EXPECT_DOUBLE_EQ(*p.current_segment_progress(), 1.0);

  // The 0..0 segment of an empty file.
  ProgressInfo empty = make(0, 1000);
  EXPECT_DOUBLE_EQ(*empty.current_segment_progress(), 0.0);

  p.segment_start = 10;
  p.segment_end = 9;
  EXPECT_FALSE(p.current_segment_progress());

  // A segment spanning every offset must not divide by a wrapped zero.
  p.segment_start = 0;
  p.segment_end = UINT64_MAX;
  auto full = p.current_segment_progress();
  ASSERT_TRUE(full);
  EXPECT_GE(*full, 0.0);
  EXPECT_LT(*full, 1e-9);
}

// A sink that implements only what it must: the defaults of the others hold.
class MinimalSink : public VantorelProgressCallback {
 public:
  void on_progress(const ProgressInfo& info) override { ++progress_calls; }
  void on_log(std::string_view, std::string_view, std::string_view) override {}
  void on_file_start(std::string_view, std::string_view) override {}
  void on_model_complete(std::string_view, uint64_t, uint64_t) override {}
  void on_file_complete(std::string_view, uint64_t, std::string_view, uint64_t, uint64_t) override {
  }
  void on_already_completed(std::string_view, uint64_t, std::string_view, uint64_t,
                            uint64_t) override {}
  void on_error(std::string_view, std::string_view) override {}
  int progress_calls = 0;
};

TEST(ProgressCallbackTest, DefaultsContinueAndIgnoreModelStart) {
  std::shared_ptr<VantorelProgressCallback> sink = std::make_shared<MinimalSink>();
  EXPECT_FALSE(sink->should_cancel());
  sink->on_model_start("owner/m");
  ProgressInfo p("m", {}, "f", {}, std::nullopt, 0, 1, std::nullopt, 0);
  sink->on_progress(p);
  EXPECT_EQ(static_cast<MinimalSink&>(*sink).progress_calls, 1);
}

}  // namespace
}  // namespace cartridge
