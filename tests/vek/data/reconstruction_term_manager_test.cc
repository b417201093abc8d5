// The adaptive prefetcher: blocks asked in file order, sized from the measured consumption rate
// between the minimum and the maximum fetch size, handed out in order, and the end of the file
// found whether the file ends inside a block or at a block boundary.
#include "vek/data/reconstruction_term_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "fake_cas_client.h"
#include "vek/runtime/config/vek_config.h"
#include "vek/runtime/log_capture.h"
#include "support/eventually.h"

namespace vek::data {
namespace {

using namespace std::chrono_literals;
using api::FileRange;
using testing::FakeCasClient;
using testing::kFakeWait;
using Config = ReconstructionTermManager::Config;

using test_support::eventually;

class ManualClock {
 public:
  ReconstructionTermManager::Clock clock() {
    return [this] { return now_; };
  }
  void advance(std::chrono::nanoseconds d) { now_ += d; }

 private:
  std::chrono::steady_clock::time_point now_{std::chrono::seconds(1000)};
};

class PrefetcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rt = runtime::VekRuntime::create(config::VekConfig{});
    ASSERT_TRUE(rt.ok());
    context_ = runtime::VekContext::create(config::VekConfig{}, *rt);
    client_ = std::make_shared<FakeCasClient>();
    config_.min_reconstruction_fetch_size = config::ByteSize(100);
    config_.max_reconstruction_fetch_size = config::ByteSize(1000);
    config_.min_prefetch_buffer = config::ByteSize(100);
    config_.target_block_completion_time = config::Duration::from_secs(1);
    config_.completion_rate_estimator_half_life = 1.0;
    group_ = GroupProgress::with_speed_config(10s, 4);
    progress_ = group_->new_item(utils::UniqueId::next(), "file");
  }

  // A file of `chunks` chunks of 10 bytes in one vorb.
  core::DataHash file_of(uint32_t chunks) {
    auto vorb = client_->add_vorb(std::vector<size_t>(chunks, 10));
    return client_->add_file({{vorb, 0, chunks}});
  }

  // Reconstruction queries wait for `released` (at most kFakeWait), then get the computed
  // answer.
  void hold_reconstructions(std::shared_future<void> released) {
    client_->script_reconstruction(
        [this, released](const core::DataHash& f, std::optional<FileRange> range) {
          released.wait_for(kFakeWait);
          return api::ClientResult<std::optional<api::QueryReconstructionResponseV2>>(
              client_->compute_reconstruction(f, range));
        });
  }

  std::unique_ptr<ReconstructionTermManager> manager(const core::DataHash& file,
                                                     std::optional<FileRange> range = {},
                                                     std::stop_token run_stop = {}) {
    auto created = ReconstructionTermManager::create(
        context_, client_, std::make_shared<const Config>(config_), file, range, progress_,
        clock_.clock(), std::move(run_stop));
    EXPECT_TRUE(created.ok());
    return created.ok() ? std::move(created).value() : nullptr;
  }

  // The ranges asked so far, in file order (block tasks ask in whatever order they run).
  std::vector<FileRange> asked() const {
    std::vector<FileRange> ranges;
    for (const auto& q : client_->reconstruction_queries()) ranges.push_back(*q);
    std::sort(ranges.begin(), ranges.end(),
              [](const FileRange& a, const FileRange& b) { return a.start < b.start; });
    return ranges;
  }
  std::vector<uint64_t> block_sizes() const {
    std::vector<uint64_t> sizes;
    for (const FileRange& r : asked()) sizes.push_back(r.end - r.start);
    return sizes;
  }
  bool asked_count_reaches(size_t n) const {
    return eventually([&] { return client_->reconstruction_queries().size() >= n; });
  }

  runtime::VekContext context_;
  std::shared_ptr<FakeCasClient> client_;
  Config config_;
  ManualClock clock_;
  std::shared_ptr<GroupProgress> group_;
  std::shared_ptr<ItemProgressUpdater> progress_;
};

// Blocks come out in file order and cover the file exactly; the fetch size rises to the
// maximum while blocks are consumed fast and falls back to the minimum when they are slow.
TEST_F(PrefetcherTest, FetchSizeFollowsTheConsumptionRateWithinItsBounds) {
  auto file = file_of(3000);  // 30,000 bytes
  auto prefetcher = manager(file);
  ASSERT_TRUE(asked_count_reaches(2));

  uint64_t position = 0;
  int blocks = 0;
  for (;;) {
    auto next = prefetcher->next_file_terms();
    ASSERT_TRUE(next.ok()) << next.error().to_string();
    if (!next->has_value()) break;
    for (const FileTerm& term : **next) {
      EXPECT_EQ(term.byte_range.start, position);
      position = term.byte_range.end;
    }
    // Fast at first (the whole budget in a hundredth of a second), then very slow.
    clock_.advance(++blocks < 8 ? 10ms : 100s);
  }
  EXPECT_EQ(position, 30'000u);
  EXPECT_TRUE(prefetcher->is_done_fetching());

  // Every scheduled block has been handed out, so every task has asked.
  auto sizes = block_sizes();
  ASSERT_GE(sizes.size(), 4u);
  EXPECT_EQ(sizes[0], 100u);
  EXPECT_EQ(sizes[1], 200u);
  auto first_max = std::find(sizes.begin(), sizes.end(), 1000u);
  ASSERT_NE(first_max, sizes.end()) << "the fetch size never reached the maximum";
  EXPECT_NE(std::find(first_max, sizes.end(), 100u), sizes.end())
      << "the fetch size never fell back to the minimum";
  for (uint64_t size : sizes) {
    EXPECT_GE(size, 100u);
    EXPECT_LE(size, 1000u);
  }
  // Blocks were asked back to back from 0.
  uint64_t next_start = 0;
  for (const FileRange& r : asked()) {
    EXPECT_EQ(r.start, next_start);
    next_start = r.end;
  }

  // Covered bytes add up to the file; transfers are whole chunks, so at least as many.
  EXPECT_EQ(progress_->item()->total_bytes.load(), 30'000u);
  EXPECT_GE(progress_->item()->transfer_bytes.load(), 30'000u);
}

TEST_F(PrefetcherTest, ExplicitRangeMergesASmallRemainderIntoTheLastBlock) {
  config_.max_reconstruction_fetch_size = config::ByteSize(120);
  auto file = file_of(100);
  auto prefetcher = manager(file, FileRange{30, 280});
  // The second block would leave 30 bytes, less than the minimum: it reaches the range end.
  ASSERT_TRUE(asked_count_reaches(2));
  EXPECT_EQ(asked(), (std::vector<FileRange>{{30, 130}, {130, 280}}));
  EXPECT_TRUE(prefetcher->is_done_fetching());

  uint64_t position = 30;
  for (int i = 0; i < 2; ++i) {
    auto next = prefetcher->next_file_terms();
    ASSERT_TRUE(next.ok());
    ASSERT_TRUE(next->has_value());
    for (const FileTerm& term : **next) {
      EXPECT_EQ(term.byte_range.start, position);
      position = term.byte_range.end;
    }
  }
  EXPECT_EQ(position, 280u);
  auto end = prefetcher->next_file_terms();
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(end->has_value());
  EXPECT_EQ(client_->reconstruction_queries().size(), 2u);
}

// A block that finds the file ending inside it lowers the known end; nothing is asked past it.
TEST_F(PrefetcherTest, FileEndingInsideABlockStopsTheScheduling) {
  auto file = file_of(15);  // 150 bytes: the second block [100, 300) covers [100, 150)
  auto prefetcher = manager(file);
  ASSERT_TRUE(eventually([&] { return prefetcher->known_end() == 150; }));

  std::vector<FileRange> handed;
  for (;;) {
    auto next = prefetcher->next_file_terms();
    ASSERT_TRUE(next.ok());
    if (!next->has_value()) break;
    handed.push_back({(**next).front().byte_range.start, (**next).back().byte_range.end});
  }
  EXPECT_EQ(handed, (std::vector<FileRange>{{0, 100}, {100, 150}}));
  EXPECT_EQ(client_->reconstruction_queries().size(), 2u);
}

// An empty file: the first block has no answer, the known end drops to its start, and the
// hand-out reports the end with the item size final at 0.
TEST_F(PrefetcherTest, WholeFileThatTurnsOutEmptyEndsAtOnce) {
  auto prefetcher = manager(core::compute_data_hash("nothing stored"));
  auto next = prefetcher->next_file_terms();
  ASSERT_TRUE(next.ok());
  EXPECT_FALSE(next->has_value());
  EXPECT_TRUE(prefetcher->is_done_fetching());
  EXPECT_TRUE(progress_->item()->size_final.load());
  EXPECT_EQ(progress_->item()->total_bytes.load(), 0u);
}

TEST_F(PrefetcherTest, BlockErrorIsReturnedInItsTurn) {
  auto file = file_of(100);
  client_->fail_reconstruction_at(100);
  auto prefetcher = manager(file);
  auto first = prefetcher->next_file_terms();
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(first->has_value());
  auto second = prefetcher->next_file_terms();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(
      second.error().to_string(),
      "CAS Client Error: " + api::ClientError::other("reconstruction refused at 100").to_string());
}

// An answer without terms for a block past the file's start claims the file ends before bytes
// already found: a corrupted reconstruction, not the end of the file.
TEST_F(PrefetcherTest, BlockWithoutTermsPastTheStartIsCorrupted) {
  auto file = file_of(100);
  using Answer = api::ClientResult<std::optional<api::QueryReconstructionResponseV2>>;
  client_->script_reconstruction([&](const core::DataHash& f, std::optional<api::FileRange> r) {
    if (r && r->start > 0) {
      return Answer(
          std::optional<api::QueryReconstructionResponseV2>(api::QueryReconstructionResponseV2{}));
    }
    return Answer(client_->compute_reconstruction(f, r));
  });
  auto prefetcher = manager(file);
  auto first = prefetcher->next_file_terms();
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  ASSERT_TRUE(first->has_value());
  auto second = prefetcher->next_file_terms();
  ASSERT_FALSE(second.ok()) << "the run ended early as if the file were complete";
  EXPECT_EQ(second.error().to_string().rfind("Corrupted Reconstruction: ", 0), 0u)
      << second.error().to_string();
}

// A stop request ends the wait for a block that is slow to come, leaving it queued.
TEST_F(PrefetcherTest, StopEndsTheWaitForABlock) {
  auto file = file_of(100);
  std::promise<void> release;
  hold_reconstructions(release.get_future().share());
  auto prefetcher = manager(file);
  std::stop_source stop;
  auto waiting =
      std::async(std::launch::async, [&] { return prefetcher->next_file_terms(stop.get_token()); });
  ASSERT_EQ(waiting.wait_for(20ms), std::future_status::timeout);
  stop.request_stop();
  ASSERT_EQ(waiting.wait_for(kFakeWait), std::future_status::ready);
  auto stopped = waiting.get();
  ASSERT_TRUE(stopped.ok());
  EXPECT_FALSE(stopped->has_value());
  EXPECT_EQ(prefetcher->queue_size(), 2u);

  release.set_value();
  auto next = prefetcher->next_file_terms();
  ASSERT_TRUE(next.ok());
  ASSERT_TRUE(next->has_value());
  EXPECT_EQ((**next).front().byte_range.start, 0u);
}

// The block tasks end with the run and with the manager: the queries under way are told to
// stop (so they send no further attempt), whether the run is stopped or the manager dropped.
TEST_F(PrefetcherTest, QueriesUnderWayAreStoppedWithTheRunOrTheManager) {
  for (const bool drop_manager : {false, true}) {
    SCOPED_TRACE(drop_manager ? "manager dropped" : "run stopped");
    auto file = file_of(1000);
    std::promise<void> release;
    hold_reconstructions(release.get_future().share());
    const size_t earlier = client_->reconstruction_stops().size();
    std::stop_source run;
    auto prefetcher = manager(file, std::nullopt, run.get_token());
    EXPECT_TRUE(asked_count_reaches(earlier + 2));
    auto stops = client_->reconstruction_stops();
    for (size_t i = earlier; i < stops.size(); ++i) EXPECT_FALSE(stops[i].stop_requested());

    if (drop_manager) {
      prefetcher.reset();
    } else {
      run.request_stop();
    }
    stops = client_->reconstruction_stops();
    EXPECT_EQ(stops.size(), earlier + 2);
    for (size_t i = earlier; i < stops.size(); ++i) EXPECT_TRUE(stops[i].stop_requested()) << i;
    release.set_value();
    prefetcher.reset();
  }
}

// An empty explicit range: both initial blocks start at the range end, so each is skipped
// with its debug line, nothing is asked of the CAS, and the hand-out reports the end at once.
TEST_F(PrefetcherTest, BlocksAtTheEndOfTheRangeAreSkippedWithoutAQuery) {
  auto file = file_of(100);
  vek::testing::LogCapture log;
  auto prefetcher = manager(file, FileRange{500, 500});
  EXPECT_EQ(prefetcher->queue_size(), 0u);
  const std::string skipped =
      "message=\"Prefetch block skipped - already at or past end of requested range\" "
      "file_hash=\"" + file.hex() + "\"";
  auto debug = log.texts(spdlog::level::debug);
  EXPECT_EQ(std::count(debug.begin(), debug.end(), skipped), 2) << ::testing::PrintToString(debug);

  auto next = prefetcher->next_file_terms();
  ASSERT_TRUE(next.ok());
  EXPECT_FALSE(next->has_value());
  EXPECT_TRUE(client_->reconstruction_queries().empty());
}

TEST(UrlHostTest, HostOfAUrl) {
  struct Case {
    const char* url;
    std::optional<std::string> host;
  };
  const Case cases[] = {
      {"https://bucket.example.com/a/b?x=1", "bucket.example.com"},
      {"http://127.0.0.1:9000/vorb", "127.0.0.1"},
      {"https://user:pw@host.test", "host.test"},
      {"http://[::1]:8080/x", "[::1]"},
      {"no scheme at all", std::nullopt},
      {"file:///tmp/x", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(url_host(c.url), c.host) << c.url;
}

TEST_F(PrefetcherTest, NonPositiveHalfLifeIsAConfigurationError) {
  config_.completion_rate_estimator_half_life = 0;
  auto created =
      ReconstructionTermManager::create(context_, client_, std::make_shared<const Config>(config_),
                                        core::DataHash(), std::nullopt, nullptr);
  ASSERT_FALSE(created.ok());
  EXPECT_NE(created.error().get_if<FileReconstructionError::Configuration>(), nullptr);
  EXPECT_TRUE(client_->reconstruction_queries().empty());
}

}  // namespace
}  // namespace vek::data
