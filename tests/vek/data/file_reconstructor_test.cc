// The file reconstructor end to end against an in-memory CAS: files come out byte for byte,
// the first error ends the run and is the one reported, a cancelled run reports the
// cancellation (never a success, not even for an empty file), and the
// shared download budget grows per active download and comes back whole.
#include "vek/data/file_reconstructor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <set>
#include <thread>

#include "fake_cas_client.h"
#include "support/eventually.h"
#include "support/named_pipe.h"
#include "vek/runtime/config/vek_config.h"
#include "vek/runtime/log_capture.h"

namespace vek::data {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using api::FileRange;
using testing::FakeCasClient;
using testing::FileSegment;
using testing::kFakeWait;
using Result = common::Result<uint64_t, FileReconstructionError>;

using test_support::eventually;

std::vector<uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Blocks get_reconstruction for ranges past `free_until` until released (at most kFakeWait).
class ReconstructionGate {
 public:
  explicit ReconstructionGate(uint64_t free_until) : free_until_(free_until) {}
  void install(const std::shared_ptr<FakeCasClient>& client) {
    auto released = released_;
    std::weak_ptr<FakeCasClient> weak = client;
    client->script_reconstruction([released, weak, free_until = free_until_](
                                      const core::DataHash& file, std::optional<FileRange> range) {
      if (!range || range->start >= free_until) released.wait_for(kFakeWait);
      auto client = weak.lock();
      return api::ClientResult<std::optional<api::QueryReconstructionResponseV2>>(
          client ? client->compute_reconstruction(file, range) : std::nullopt);
    });
  }
  void release() { release_.set_value(); }

 private:
  uint64_t free_until_;
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
};

// The bytes a KeepingWriter wrote, and the views of them it still keeps. Thread-safe.
class KeptBytes {
 public:
  void keep(const TermBytes& bytes) {
    std::lock_guard lock(mu_);
    written_.insert(written_.end(), bytes.begin(), bytes.end());
    views_.push_back(bytes);
  }
  // Bytes still kept.
  uint64_t size() const {
    std::lock_guard lock(mu_);
    uint64_t n = 0;
    for (const TermBytes& view : views_) n += view.size();
    return n;
  }
  std::vector<uint8_t> written() const {
    std::lock_guard lock(mu_);
    return written_;
  }
  void let_go() {
    std::vector<TermBytes> views;
    {
      std::lock_guard lock(mu_);
      views.swap(views_);
    }
  }

 private:
  mutable std::mutex mu_;
  std::vector<uint8_t> written_;
  std::vector<TermBytes> views_;
};

// A writer that takes each term's bytes as soon as it is queued, on the caller's thread, lets
// go of the term's permit at once and keeps a view of the bytes until told to let go: a
// reference to a block's bytes that outlives the writing of its terms.
class KeepingWriter final : public DataWriter {
 public:
  explicit KeepingWriter(std::shared_ptr<KeptBytes> kept) : kept_(std::move(kept)) {}

  common::Result<void, FileReconstructionError> set_next_term_data_source(
      uint64_t, uint64_t, std::optional<utils::AdjustableSemaphorePermit> permit,
      TermDataSource source) override {
    auto bytes = source(std::stop_token());
    if (!bytes.ok()) return common::err(std::move(bytes).error());
    permit.reset();
    kept_->keep(*bytes);
    return {};
  }
  common::Result<void, FileReconstructionError> set_next_term_pending_data(
      uint64_t start, uint64_t end, std::optional<utils::AdjustableSemaphorePermit> permit,
      PendingTermData data) override {
    return set_next_term_data_source(start, end, std::move(permit), std::move(data.take));
  }
  common::Result<void, FileReconstructionError> finish() override { return {}; }

 private:
  std::shared_ptr<KeptBytes> kept_;
};

// A writer that cancels the run and refuses, at its first term or at the finish, as a writer
// whose thread ended with a cancellation refuses what comes after.
class RefusingWriter final : public DataWriter {
 public:
  RefusingWriter(std::stop_source cancel, bool at_finish)
      : cancel_(std::move(cancel)), at_finish_(at_finish) {}

  common::Result<void, FileReconstructionError> set_next_term_data_source(
      uint64_t, uint64_t, std::optional<utils::AdjustableSemaphorePermit>,
      TermDataSource) override {
    if (at_finish_) return {};
    return refuse();
  }
  common::Result<void, FileReconstructionError> set_next_term_pending_data(
      uint64_t, uint64_t, std::optional<utils::AdjustableSemaphorePermit>,
      PendingTermData) override {
    if (at_finish_) return {};
    return refuse();
  }
  common::Result<void, FileReconstructionError> finish() override { return refuse(); }

 private:
  common::Result<void, FileReconstructionError> refuse() {
    cancel_.request_stop();
    return common::err(
        FileReconstructionError::internal_writer("Background writer channel closed"));
  }

  std::stop_source cancel_;
  bool at_finish_;
};

class FileReconstructorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("vek_reconstructor_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    client_ = std::make_shared<FakeCasClient>();
    config_.reconstruction.min_reconstruction_fetch_size = config::ByteSize(100);
    config_.reconstruction.max_reconstruction_fetch_size = config::ByteSize(400);
    config_.reconstruction.min_prefetch_buffer = config::ByteSize(100);
    config_.reconstruction.download_buffer_size = config::ByteSize(1000);
    config_.reconstruction.download_buffer_perfile_size = config::ByteSize(100);
    config_.reconstruction.download_buffer_limit = config::ByteSize(10'000);
    group_ = GroupProgress::with_speed_config(10s, 4);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // One download buffer of `bytes` for every download, raised by none.
  void fixed_budget(uint64_t bytes) {
    config_.reconstruction.download_buffer_size = config::ByteSize(bytes);
    config_.reconstruction.download_buffer_perfile_size = config::ByteSize(0);
    config_.reconstruction.download_buffer_limit = config::ByteSize(bytes);
  }

  // Fetches of whole 400-byte blocks under a budget of 450: one block's bytes fit, two do not.
  void one_block_budget() {
    config_.reconstruction.min_reconstruction_fetch_size = config::ByteSize(100'000);
    config_.reconstruction.max_reconstruction_fetch_size = config::ByteSize(100'000);
    fixed_budget(450);
  }

  void make_context() {
    auto rt = runtime::VekRuntime::create(config_);
    ASSERT_TRUE(rt.ok());
    context_ = runtime::VekContext::create(config_, *rt);
  }

  FileReconstructor reconstructor(const core::DataHash& file) {
    FileReconstructor r(context_, client_, file);
    progress_ = group_->new_item(utils::UniqueId::next(), "file");
    r.set_progress_updater(progress_);
    return r;
  }

  // Runs on another thread; fails the test when it takes longer than kFakeWait.
  std::future<Result> start(FileReconstructor r, fs::path path,
                            std::optional<uint64_t> offset = {}) {
    return std::async(std::launch::async, [r = std::move(r), path, offset]() mutable {
      return std::move(r).reconstruct_to_file(path, offset, true);
    });
  }
  Result finish(std::future<Result> running) {
    if (running.wait_for(kFakeWait) != std::future_status::ready) {
      ADD_FAILURE() << "the reconstruction did not end in time";
    }
    return running.get();
  }

  // A block's budget comes back with the last reference to its bytes, which the thread that
  // fetched it may let go of only after the run has returned.
  void expect_budget_back() {
    const auto& common = *context_.common;
    (void)eventually([&] { return common.download_buffer_semaphore->active_permits() == 0u; });
    EXPECT_EQ(common.download_buffer_semaphore->active_permits(), 0u);
    EXPECT_EQ(common.download_buffer_semaphore->total_permits(),
              config_.reconstruction.download_buffer_size.bytes());
    EXPECT_EQ(common.active_downloads->load(), 0u);
  }

  fs::path dir_;
  std::shared_ptr<FakeCasClient> client_;
  config::VekConfig config_;
  runtime::VekContext context_;
  std::shared_ptr<GroupProgress> group_;
  std::shared_ptr<ItemProgressUpdater> progress_;
};

TEST_F(FileReconstructorTest, RebuildsFilesByteForByte) {
  struct Case {
    const char* name;
    // Chunk sizes of the vorbs, and the file's runs as (vorb index, first chunk, end chunk).
    std::vector<std::vector<size_t>> vorbs;
    std::vector<std::tuple<int, uint32_t, uint32_t>> runs;
    std::optional<FileRange> range;
    bool multirange = false;
    bool vectored = true;
    uint64_t budget = 1000;  // download_buffer_size and limit
  };
  const std::vector<size_t> many(200, 13);
  const Case cases[] = {
      {"one vorb, many blocks", {many}, {{0, 0, 200}}, {}},
      {"plain writes", {many}, {{0, 0, 200}}, {}, false, false},
      {"repeated and interleaved vorb ranges",
       {{50, 60, 70, 80}, {33, 44}},
       {{0, 0, 4}, {1, 0, 2}, {0, 1, 3}, {0, 0, 4}, {1, 1, 2}, {0, 2, 4}},
       {}},
      {"byte range inside chunks", {many}, {{0, 0, 200}}, FileRange{1007, 2222}},
      {"multi-range fetches", {{5, 6, 7, 8, 9, 10}}, {{0, 0, 2}, {0, 4, 6}, {0, 1, 2}}, {}, true},
      {"term larger than the whole budget", {{300, 250}}, {{0, 0, 2}}, {}, false, true, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client_ = std::make_shared<FakeCasClient>();
    config_.client.enable_multirange_fetching = c.multirange;
    client_->group_fetch_entries(c.multirange);
    config_.reconstruction.use_vectored_write = c.vectored;
    fixed_budget(c.budget);
    make_context();
    std::vector<core::DataHash> vorbs;
    for (const auto& sizes : c.vorbs) vorbs.push_back(client_->add_vorb(sizes));
    std::vector<FileSegment> segments;
    for (auto [v, s, e] : c.runs) segments.push_back({vorbs[v], s, e});
    auto file = client_->add_file(segments);
    auto all = client_->file_bytes(file);
    auto want = c.range
                    ? std::vector<uint8_t>(all.begin() + c.range->start, all.begin() + c.range->end)
                    : all;

    FileReconstructor r = reconstructor(file);
    if (c.range) r.set_byte_range(*c.range);
    fs::path path = dir_ / c.name / "nested" / "out.bin";
    // Written at offset 0 whatever the range, so the file holds exactly the range's bytes.
    Result result = finish(start(std::move(r), path, uint64_t{0}));
    ASSERT_TRUE(result.ok()) << result.error().to_string();
    EXPECT_EQ(*result, want.size());
    EXPECT_EQ(read_file(path), want);
    EXPECT_EQ(progress_->item()->completed_bytes.load(), want.size());
    EXPECT_EQ(progress_->item()->total_bytes.load(), want.size());
    // Every vorb block was downloaded exactly once: what arrived is what was announced.
    EXPECT_EQ(progress_->item()->transfer_bytes_completed.load(),
              progress_->item()->transfer_bytes.load());
    expect_budget_back();
    EXPECT_EQ(client_->permits_alive(), 0);
  }
}

// A vorb block's decoded bytes live until the last term that reads them is written, so the
// budget is charged whole blocks: a block is not fetched while the bytes of those before it
// would pass the budget together with it.
TEST_F(FileReconstructorTest, DecodedBlocksAliveAtOnceStayWithinTheBudget) {
  one_block_budget();
  make_context();
  // Two vorbs of 400 bytes, each read by terms out of chunk order (so that they stay apart)
  // that one fetch of the whole vorb serves. The second's first term is small: counted term by
  // term, it would fit beside the first vorb's terms and fetch its whole block at once.
  const core::DataHash first = client_->add_vorb(std::vector<size_t>(40, 10));
  const core::DataHash second = client_->add_vorb(std::vector<size_t>(40, 10));
  auto file = client_->add_file({{first, 0, 10},
                                 {first, 20, 30},
                                 {first, 10, 20},
                                 {first, 30, 40},
                                 {second, 0, 4},
                                 {second, 20, 40},
                                 {second, 4, 20}});
  // While the first block's download is held, a fetch of the second would hold both blocks
  // once the first arrives. Given a moment to happen (it must not), then let go.
  client_->hold_vorb(first);
  fs::path path = dir_ / "blocks.bin";
  auto running = start(reconstructor(file), path);
  (void)test_support::eventually([&] { return !client_->downloads().empty(); },
                                 std::chrono::milliseconds(1000));
  EXPECT_TRUE(client_->downloads().empty());
  client_->open_downloads();
  Result result = finish(std::move(running));
  ASSERT_TRUE(result.ok()) << result.error().to_string();
  EXPECT_EQ(read_file(path), client_->file_bytes(file));
  EXPECT_EQ(client_->downloads().size(), 2u);
  EXPECT_LE(client_->peak_live_bytes(), 450u);
  // The thread that fetched the last block may still be on its way out when the run returns.
  EXPECT_TRUE(eventually([&] { return client_->live_bytes() == 0u; }));
  expect_budget_back();
}

// A whole block's budget comes back with the last reference to its decoded bytes, not when its
// last term is written: while a writer keeps the bytes it wrote (as the thread that fetched a
// block may hold them a little longer), the next block is not fetched.
TEST_F(FileReconstructorTest, BlockBudgetComesBackWithTheLastReferenceToItsBytes) {
  one_block_budget();
  make_context();
  const core::DataHash first = client_->add_vorb(std::vector<size_t>(40, 10));
  const core::DataHash second = client_->add_vorb(std::vector<size_t>(40, 10));
  auto file = client_->add_file({{first, 0, 20}, {first, 20, 40}, {second, 0, 40}});
  auto kept = std::make_shared<KeptBytes>();
  FileReconstructor r = reconstructor(file);
  auto run_state = r.make_run_state();
  auto running = std::async(std::launch::async, [&, r = std::move(r)]() mutable {
    return std::move(r).run(std::make_unique<KeepingWriter>(kept), run_state);
  });
  // Not ASSERT: the run goes on only once the kept bytes are let go.
  EXPECT_TRUE(eventually([&] { return kept->size() == 400u; }));
  // Given a moment to go on (it must not), then let go.
  EXPECT_EQ(running.wait_for(1000ms), std::future_status::timeout);
  EXPECT_EQ(client_->downloads().size(), 1u);
  kept->let_go();
  Result result = finish(std::move(running));
  ASSERT_TRUE(result.ok()) << result.error().to_string();
  EXPECT_EQ(kept->written(), client_->file_bytes(file));
  EXPECT_EQ(client_->downloads().size(), 2u);
  EXPECT_LE(client_->peak_live_bytes(), 450u);
  kept->let_go();
  EXPECT_TRUE(eventually([&] { return client_->live_bytes() == 0u; }));
  expect_budget_back();
}

// Without a write offset a byte range is written at its own position in the file.
TEST_F(FileReconstructorTest, ByteRangeLandsAtItsOwnOffset) {
  make_context();
  auto vorb = client_->add_vorb(std::vector<size_t>(50, 10));
  auto file = client_->add_file({{vorb, 0, 50}});
  auto all = client_->file_bytes(file);
  FileReconstructor r = reconstructor(file);
  r.set_byte_range(FileRange{15, 345});
  fs::path path = dir_ / "range.bin";
  Result result = finish(start(std::move(r), path));
  ASSERT_TRUE(result.ok()) << result.error().to_string();
  EXPECT_EQ(*result, 330u);
  auto written = read_file(path);
  ASSERT_EQ(written.size(), 345u);
  EXPECT_EQ(std::vector<uint8_t>(written.begin(), written.begin() + 15),
            std::vector<uint8_t>(15, 0));
  EXPECT_EQ(std::vector<uint8_t>(written.begin() + 15, written.end()),
            std::vector<uint8_t>(all.begin() + 15, all.begin() + 345));
}

// A destination that already holds a copy keeps it when the run fails before any bytes are
// ready; a run that succeeds replaces it whole, an empty file included.
TEST_F(FileReconstructorTest, PreviousCopySurvivesARunThatFailsBeforeItsFirstBytes) {
  make_context();
  auto vorb = client_->add_vorb(std::vector<size_t>(20, 10));
  auto file = client_->add_file({{vorb, 0, 20}});
  const std::string previous(500, 'p');
  fs::path path = dir_ / "kept.bin";
  auto write_previous = [&] {
    fs::create_directories(dir_);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << previous;
  };

  write_previous();
  Result empty = finish(start(reconstructor(core::compute_data_hash("no such file")), path));
  ASSERT_TRUE(empty.ok()) << empty.error().to_string();
  EXPECT_EQ(fs::file_size(path), 0u);

  write_previous();
  client_->fail_reconstruction_at(0);
  Result failed = finish(start(reconstructor(file), path));
  ASSERT_FALSE(failed.ok());
  const std::vector<uint8_t> kept = read_file(path);
  EXPECT_EQ(std::string(kept.begin(), kept.end()), previous);
}

TEST_F(FileReconstructorTest, EmptyFileEndsWithZeroBytes) {
  make_context();
  fs::path path = dir_ / "empty.bin";
  Result result = finish(start(reconstructor(core::compute_data_hash("no such file")), path));
  ASSERT_TRUE(result.ok()) << result.error().to_string();
  EXPECT_EQ(*result, 0u);
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(fs::file_size(path), 0u);
  EXPECT_TRUE(progress_->item()->size_final.load());
  expect_budget_back();
}

// The first failure (a download) ends the run while a later block is still being asked for,
// and is what the run reports; later failures are dropped and the budget comes back.
TEST_F(FileReconstructorTest, FirstErrorCancelsTheRestAndIsReported) {
  make_context();
  auto vorb = client_->add_vorb(std::vector<size_t>(100, 10));
  auto file = client_->add_file({{vorb, 0, 100}});
  ReconstructionGate gate(300);  // the first two blocks answer; later ones hang
  gate.install(client_);
  client_->fail_downloads(1000);

  Result result = finish(start(reconstructor(file), dir_ / "fails.bin"));
  gate.release();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().to_string(),
            "CAS Client Error: " + api::ClientError::other("download failed").to_string());
  EXPECT_TRUE(eventually([&] { return client_->permits_alive() == 0; }));
  expect_budget_back();
}

// A block whose download fails ends the run at once, while the writer still waits for an
// earlier block: the failure does not wait for the writer to come to its terms.
TEST_F(FileReconstructorTest, AFailedBlockEndsTheRunWhileAnEarlierOneIsStillComing) {
  make_context();
  const core::DataHash first = client_->add_vorb(std::vector<size_t>(10, 10));
  const core::DataHash second = client_->add_vorb(std::vector<size_t>(10, 10));
  auto file = client_->add_file({{first, 0, 10}, {second, 0, 10}});
  client_->hold_vorb(first);
  client_->fail_vorb(second);
  auto running = start(reconstructor(file), dir_ / "fails.bin");
  // The held download would go on by itself after kFakeWait.
  const bool ended_while_held = running.wait_for(kFakeWait / 2) == std::future_status::ready;
  client_->open_downloads();
  EXPECT_TRUE(ended_while_held);
  Result result = finish(std::move(running));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().to_string(),
            "CAS Client Error: " + api::ClientError::other("download failed").to_string());
  EXPECT_TRUE(eventually([&] { return client_->permits_alive() == 0; }));
  expect_budget_back();
}

// URLs that expire between the block answers and the downloads are renewed by asking for the
// blocks again; the file still comes out whole.
TEST_F(FileReconstructorTest, UrlsExpiringMidRunAreRenewed) {
  make_context();
  auto vorb = client_->add_vorb(std::vector<size_t>(30, 10));
  auto file = client_->add_file({{vorb, 0, 30}});
  client_->hold_downloads();
  fs::path path = dir_ / "renewed.bin";
  auto running = start(reconstructor(file), path);
  ASSERT_TRUE(eventually([&] { return client_->downloads_started() >= 1; }));
  client_->expire_urls();
  client_->open_downloads();
  Result result = finish(std::move(running));
  ASSERT_TRUE(result.ok()) << result.error().to_string();
  EXPECT_EQ(read_file(path), client_->file_bytes(file));
  EXPECT_GE(client_->refused_urls(), 1);
  // Every refusal led to one more query of a block already answered.
  auto queries = client_->reconstruction_queries();
  std::set<std::pair<uint64_t, uint64_t>> distinct;
  for (const auto& q : queries) distinct.insert({q->start, q->end});
  EXPECT_GT(queries.size(), distinct.size());
  expect_budget_back();
}

// A block query error ends the run with that error.
TEST_F(FileReconstructorTest, BlockQueryErrorEndsTheRun) {
  make_context();
  auto vorb = client_->add_vorb(std::vector<size_t>(100, 10));
  auto file = client_->add_file({{vorb, 0, 100}});
  client_->fail_reconstruction_at(100);
  Result result = finish(start(reconstructor(file), dir_ / "query.bin"));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(
      result.error().to_string(),
      "CAS Client Error: " + api::ClientError::other("reconstruction refused at 100").to_string());
  expect_budget_back();
}

// A cancellation without an error ends a run that waits for a block with the cancellation:
// 0 bytes would look like the success of an empty file.
TEST_F(FileReconstructorTest, CancellationWithoutAnErrorIsReportedAsCancelled) {
  make_context();
  auto vorb = client_->add_vorb(std::vector<size_t>(100, 10));
  auto file = client_->add_file({{vorb, 0, 100}});
  ReconstructionGate gate(0);  // every block hangs
  gate.install(client_);
  FileReconstructor r = reconstructor(file);
  std::stop_source cancel = r.cancellation();
  auto running = start(std::move(r), dir_ / "cancelled.bin");
  ASSERT_TRUE(eventually([&] { return client_->reconstruction_queries().size() == 2; }));
  EXPECT_EQ(running.wait_for(10ms), std::future_status::timeout);
  cancel.request_stop();
  Result result = finish(std::move(running));
  gate.release();
  ASSERT_FALSE(result.ok()) << *result;
  EXPECT_EQ(result.error().to_string(),
            FileReconstructionError(runtime::JoinError::cancelled()).to_string());
  expect_budget_back();

  // An empty file cancelled before it began is no success either.
  auto empty = client_->add_file({});
  FileReconstructor before = reconstructor(empty);
  before.cancellation().request_stop();
  Result empty_result = finish(start(std::move(before), dir_ / "empty.bin"));
  ASSERT_FALSE(empty_result.ok()) << *empty_result;
  EXPECT_EQ(empty_result.error().to_string(),
            FileReconstructionError(runtime::JoinError::cancelled()).to_string());
}

// Cancelled once every term is handed to the writer, while the writer still waits for a block:
// the run ends as cancelled, not as a writer that came up short.
TEST_F(FileReconstructorTest, CancellationWhileTheWriterWaitsForTheLastBlockIsACancellation) {
  make_context();
  auto vorb = client_->add_vorb(std::vector<size_t>(10, 10));
  auto file = client_->add_file({{vorb, 0, 10}});
  client_->hold_downloads();
  vek::testing::LogCapture log;
  FileReconstructor r = reconstructor(file);
  std::stop_source cancel = r.cancellation();
  auto running = start(std::move(r), dir_ / "cancel_at_finish.bin");
  ASSERT_TRUE(eventually([&] {
    const auto info = log.texts(spdlog::level::info);
    return client_->downloads_started() >= 1 &&
           std::any_of(info.begin(), info.end(), [](const std::string& line) {
             return line.find("All term blocks received and scheduled for writing") !=
                    std::string::npos;
           });
  }));
  cancel.request_stop();
  Result result = finish(std::move(running));
  client_->open_downloads();
  ASSERT_FALSE(result.ok()) << *result;
  EXPECT_EQ(result.error().to_string(),
            FileReconstructionError(runtime::JoinError::cancelled()).to_string());
  EXPECT_TRUE(eventually([&] { return client_->permits_alive() == 0; }));
  expect_budget_back();
}

// A writer that refuses a term or the finish because the run was cancelled meanwhile does not
// turn the cancellation into a failure of its own: the run ends as cancelled.
TEST_F(FileReconstructorTest, AWriterRefusingAfterACancellationLeavesTheRunCancelled) {
  make_context();
  auto vorb = client_->add_vorb(std::vector<size_t>(10, 10));
  auto file = client_->add_file({{vorb, 0, 10}});
  for (bool at_finish : {false, true}) {
    SCOPED_TRACE(at_finish ? "refused at the finish" : "refused at a term");
    FileReconstructor r = reconstructor(file);
    std::stop_source cancel = r.cancellation();
    auto run_state = r.make_run_state();
    auto writer = std::make_unique<RefusingWriter>(cancel, at_finish);
    Result result = std::move(r).run(std::move(writer), run_state);
    ASSERT_FALSE(result.ok()) << *result;
    EXPECT_EQ(result.error().to_string(),
              FileReconstructionError(runtime::JoinError::cancelled()).to_string());
    expect_budget_back();
  }
}

// Each active run without a budget of its own raises the shared budget by its per-file share,
// and gives it back when it ends.
TEST_F(FileReconstructorTest, ConcurrentRunsShareAndReturnTheBudget) {
  make_context();
  auto vorb = client_->add_vorb(std::vector<size_t>(100, 10));
  auto file = client_->add_file({{vorb, 0, 100}});
  ReconstructionGate gate(0);
  gate.install(client_);
  const auto& semaphore = context_.common->download_buffer_semaphore;

  FileReconstructor a = reconstructor(file);
  FileReconstructor b = reconstructor(file);
  std::stop_source cancel_a = a.cancellation();
  auto run_a = start(std::move(a), dir_ / "a.bin");
  auto run_b = start(std::move(b), dir_ / "b.bin");
  ASSERT_TRUE(eventually([&] { return context_.common->active_downloads->load() == 2; }));
  ASSERT_TRUE(eventually([&] { return semaphore->total_permits() == 1200; }));

  cancel_a.request_stop();
  Result a_result = finish(std::move(run_a));
  ASSERT_FALSE(a_result.ok()) << *a_result;
  EXPECT_EQ(context_.common->active_downloads->load(), 1u);
  EXPECT_EQ(semaphore->total_permits(), 1100u);

  gate.release();
  Result b_result = finish(std::move(run_b));
  ASSERT_TRUE(b_result.ok()) << b_result.error().to_string();
  EXPECT_EQ(*b_result, 1000u);
  EXPECT_EQ(read_file(dir_ / "b.bin"), client_->file_bytes(file));
  expect_budget_back();
}

// A budget given by the caller is used as it is and is whole again after the run.
TEST_F(FileReconstructorTest, CallerBudgetIsUsedUnchanged) {
  make_context();
  auto vorb = client_->add_vorb(std::vector<size_t>(100, 10));
  auto file = client_->add_file({{vorb, 0, 100}});
  auto own = utils::AdjustableSemaphore::create(64, 64, 64);
  FileReconstructor r = reconstructor(file);
  r.set_download_buffer_semaphore(own);
  fs::path path = dir_ / "own.bin";
  Result result = finish(start(std::move(r), path));
  ASSERT_TRUE(result.ok()) << result.error().to_string();
  EXPECT_EQ(read_file(path), client_->file_bytes(file));
  EXPECT_EQ(own->total_permits(), 64u);
  (void)eventually([&] { return own->active_permits() == 0u; });
  EXPECT_EQ(own->active_permits(), 0u);
  EXPECT_EQ(context_.common->active_downloads->load(), 0u);
  expect_budget_back();
}

TEST_F(FileReconstructorTest, RunLogsItsProgressAndItsCancellation) {
  make_context();
  auto vorb = client_->add_vorb(std::vector<size_t>(10, 10));
  auto file = client_->add_file({{vorb, 0, 10}});
  const std::string hash = file.hex();
  {
    vek::testing::LogCapture log;
    Result result = finish(start(reconstructor(file), dir_ / "logged.bin"));
    ASSERT_TRUE(result.ok()) << result.error().to_string();
    auto info = log.texts(spdlog::level::info);
    const std::string counters = " file_hash=\"" + hash +
                                 "\" block_count=\"1\" total_terms_processed=\"1\" "
                                 "total_bytes_scheduled=\"100\"";
    EXPECT_NE(
        std::find(info.begin(), info.end(),
                  "message=\"All term blocks received and scheduled for writing\"" + counters),
        info.end());
    EXPECT_NE(std::find(info.begin(), info.end(),
                        "message=\"File reconstruction completed successfully\"" + counters),
              info.end());
  }
  {
    vek::testing::LogCapture log;
    // A client of its own: a query of the first run's prefetched block that was under way when
    // that run returned may still arrive after it.
    client_ = std::make_shared<FakeCasClient>();
    FileReconstructor r = reconstructor(file);
    r.cancellation().request_stop();
    Result result = finish(start(std::move(r), dir_ / "cancelled.bin"));
    ASSERT_FALSE(result.ok()) << *result;
    EXPECT_EQ(log.texts(spdlog::level::warn),
              std::vector<std::string>{"message=\"Reconstruction cancelled\" file_hash=\"" + hash +
                                       "\""});
    // Cancelled before it began: nothing was asked.
    EXPECT_TRUE(client_->reconstruction_queries().empty());
  }
}

// A file that cannot be prepared is an I/O error naming the path, and nothing is asked of
// the CAS. Whatever stands at the path and is not a regular file (a named pipe that no process
// reads) is refused so, and never waited on. A symbolic link there is never written through,
// wherever it leads (nowhere, to a file or a folder outside, to a device): what it points at
// stays as it was.
TEST_F(FileReconstructorTest, UnpreparableDestinationIsAnIoError) {
  make_context();
  auto vorb = client_->add_vorb({10});
  auto file = client_->add_file({{vorb, 0, 1}});
  fs::create_directories(dir_ / "a_directory");
  std::ofstream(dir_ / "a_file") << "x";
  const fs::path pipe = dir_ / "a_pipe";
  ASSERT_TRUE(test_support::make_named_pipe(pipe));
  const fs::path outside = dir_ / "outside";
  fs::create_directories(outside / "folder");
  std::ofstream(outside / "file.bin") << "keep me";
  const std::vector<std::pair<const char*, fs::path>> links = {
      {"a_device", "/dev/null"},
      {"a_dangling_link", outside / "missing.bin"},
      {"a_link_to_a_file", outside / "file.bin"},
      {"a_link_to_a_folder", outside / "folder"},
  };
  for (const auto& [name, target] : links) fs::create_symlink(target, dir_ / name);
  const auto link_text = [&](const char* name) {
    return "IO Error: " + (dir_ / name).string() + " is a symbolic link, which is never " +
           "written through";
  };
  struct Case {
    fs::path path;
    std::string text;  // empty: the system's, after the path
  };
  const Case cases[] = {
      {dir_ / "a_directory", ""},
      {dir_ / "a_file" / "below.bin", ""},
      {pipe, "IO Error: " + pipe.string() + " is not a regular file"},
      {dir_ / "a_device", link_text("a_device")},
      {dir_ / "a_dangling_link", link_text("a_dangling_link")},
      {dir_ / "a_link_to_a_file", link_text("a_link_to_a_file")},
      {dir_ / "a_link_to_a_folder", link_text("a_link_to_a_folder")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    Result result = test_support::without_waiting_on(
        pipe, [&] { return reconstructor(file).reconstruct_to_file(c.path, std::nullopt, true); });
    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.error().get_if<FileReconstructionError::Io>(), nullptr)
        << result.error().to_string();
    if (c.text.empty()) {
      EXPECT_THAT(result.error().to_string(), ::testing::HasSubstr(c.path.parent_path().string()));
    } else {
      EXPECT_EQ(result.error().to_string(), c.text);
    }
  }
  EXPECT_TRUE(fs::is_fifo(pipe));
  EXPECT_FALSE(fs::exists(fs::symlink_status(outside / "missing.bin")));
  std::ifstream kept(outside / "file.bin");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep me");
  EXPECT_TRUE(fs::is_empty(outside / "folder"));
  EXPECT_TRUE(client_->reconstruction_queries().empty());
}

TEST(DownloadBufferTargetTest, SaturatesAndCapsAtTheLimit) {
  FileReconstructor::Config config;
  struct Case {
    uint64_t size, per_file, limit, active, target;
  };
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  const Case cases[] = {
      {1000, 100, 10'000, 0, 1000}, {1000, 100, 10'000, 2, 1200},
      {1000, 100, 1150, 2, 1150},   {1000, max / 2, max - 1, 3, max - 1},
      {max - 5, 10, max, 1, max},   {1000, 0, 5000, 1'000'000, 1000},
  };
  for (const Case& c : cases) {
    config.download_buffer_size = config::ByteSize(c.size);
    config.download_buffer_perfile_size = config::ByteSize(c.per_file);
    config.download_buffer_limit = config::ByteSize(c.limit);
    EXPECT_EQ(download_buffer_target(config, c.active), c.target) << c.active;
  }
}

}  // namespace
}  // namespace vek::data
