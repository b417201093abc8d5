// The progress sink of a tracked download: progress into the status row,
// cancellation requests out of markers and rows, forwarding to the host sink.
#include "cartridge/manager/status_tracking_progress.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cartridge/manager/cancel_watch.h"
#include "manager_fixture.h"
#include "support/download_test_sink.h"
#include "support/eventually.h"

namespace cartridge {
namespace {

namespace fs = std::filesystem;

class StatusTrackingTest : public ManagerTest {
 public:
  // The sink reports for a download of this process, which holds its lock.
  StatusTrackingTest() : running_download(hold_download_lock(q4)) {}

  std::shared_ptr<StatusTrackingProgressCallback> sink(
      std::shared_ptr<VantorelProgressCallback> inner = nullptr) {
    auto row = store().begin_download("vo:owner/model", q4);
    EXPECT_TRUE(row.ok());
    return std::make_shared<StatusTrackingProgressCallback>(*row, store(), std::move(inner));
  }
  const StatusStore& store() { return manager->status_store(); }
  std::string key() { return q4.identity_key(); }

  FileLock running_download;
};

TEST_F(StatusTrackingTest, ShouldCancelReadsMarkersThenTheStoredRow) {
  struct Case {
    const char* name;
    std::function<void(StatusTrackingTest&)> plant;
    std::optional<std::string> reason;
  };
  const std::vector<Case> cases = {
      {"nothing", [](StatusTrackingTest&) {}, std::nullopt},
      {"marker with any text",
       [](StatusTrackingTest& t) {
         ASSERT_TRUE(t.store().request_cancel_by_identity(t.key(), " whatever\n").ok());
       },
       " whatever\n"},
      {"empty marker",
       [](StatusTrackingTest& t) {
         ASSERT_TRUE(t.store().request_cancel_by_identity(t.key(), "").ok());
       },
       ""},
      {"row cancelled by the user",
       [](StatusTrackingTest& t) {
         auto row = *t.store().read_by_identity(t.key());
         row->mark_failed("download cancelled by user", false, false);
         ASSERT_TRUE(t.store().write(*row).ok());
       },
       "download cancelled by user"},
      {"row failed otherwise",
       [](StatusTrackingTest& t) {
         auto row = *t.store().read_by_identity(t.key());
         row->mark_failed("download cancelled by user!", false, false);
         ASSERT_TRUE(t.store().write(*row).ok());
       },
       std::nullopt},
      {"no row",
       [](StatusTrackingTest& t) { fs::remove(t.store().status_path_for_identity(t.key())); },
       std::nullopt},
      {"unreadable files",
       [](StatusTrackingTest& t) {
         write_text(t.store().status_path_for_identity(t.key()), "{garbage");
         fs::create_directories(t.store().cancel_path_for_identity(t.key()));
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root);
    auto tracking = sink();
    c.plant(*this);
    EXPECT_EQ(tracking->should_cancel(), c.reason);
  }
}

// A cancellation stops the sink's stop token, for good, whether the download
// asks or a watch asks for it while the download waits on the hub.
TEST_F(StatusTrackingTest, ACancellationStopsTheStopTokenThroughTheWatch) {
  struct Case {
    const char* label;
    std::function<void(StatusTrackingTest&)> cancel;
  };
  const Case cases[] = {
      {"cancel marker",
       [](StatusTrackingTest& t) {
         ASSERT_TRUE(t.store().request_cancel_by_identity(t.key(), "stop").ok());
       }},
      {"row cancelled by the user",
       [](StatusTrackingTest& t) {
         auto row = t.store().read_by_identity(t.key());
         ASSERT_TRUE(row.ok() && row->has_value());
         (*row)->mark_failed("download cancelled by user", false, false);
         ASSERT_TRUE(t.store().write(**row).ok());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    (void)store().clear_cancel_by_identity(key());
    auto tracking = sink();
    const std::stop_token stop = tracking->stop_token();
    {
      CancelWatch watch(tracking, std::chrono::milliseconds(10));
      EXPECT_FALSE(stop.stop_requested());
      c.cancel(*this);
      EXPECT_TRUE(test_support::eventually([&] { return stop.stop_requested(); }))
          << "the watch did not stop the download";
    }
    ASSERT_TRUE(store().clear_cancel_by_identity(key()).ok());
    EXPECT_TRUE(stop.stop_requested());
  }
  // Without a cancellation the watch leaves the token alone.
  (void)store().clear_cancel_by_identity(key());
  auto untouched = sink();
  {
    CancelWatch watch(untouched, std::chrono::milliseconds(1));
    EXPECT_FALSE(test_support::eventually([&] { return untouched->stop_token().stop_requested(); },
                                          std::chrono::milliseconds(50)));
  }
}

// An inner sink that would cancel: the tracking sink must not ask it.
class CancellingSink : public RecordingSink {
 public:
  std::optional<std::string> should_cancel() override { return "inner says stop"; }
};

TEST_F(StatusTrackingTest, ForwardsEveryReportAndMirrorsProgress) {
  auto inner = std::make_shared<CancellingSink>();
  auto tracking = sink(inner);
  const auto now = ProgressInfo::Clock::now();
  ProgressInfo info("owner/model", now, "model.gguf", now, 100, 1, 2, 300, 100);
  info.update(50);

  tracking->on_file_start("owner/model", "model.gguf");
  tracking->on_progress(info);
  tracking->on_log("info", "direct download", "hello");
  tracking->on_file_complete("owner/model", 2, "model.gguf", 1, 100);

  EXPECT_EQ(tracking->should_cancel(), std::nullopt);
  EXPECT_EQ(inner->started(), std::vector<std::string>{"model.gguf"});
  ASSERT_EQ(inner->progress().size(), 1u);
  EXPECT_EQ(inner->progress()[0].downloaded_bytes, 150u);
  EXPECT_EQ(inner->messages("info"), std::vector<std::string>{"hello"});
  EXPECT_EQ(inner->completed(),
            (std::vector<std::pair<std::string, uint64_t>>{{"model.gguf", 100}}));

  auto row = store().read_by_identity(key());
  ASSERT_TRUE(row.ok() && row->has_value());
  EXPECT_EQ((*row)->state, ModelState::Downloading);
  EXPECT_EQ((*row)->downloaded_bytes, 150u);
  EXPECT_EQ((*row)->total_bytes, 300u);
  EXPECT_EQ((*row)->current_file, "model.gguf");
}

// The figures a download knows before it fetches a byte reach the row at
// once (its total, the bytes on disk already, the file it begins with), not
// the inner sink; the first report after them is written as the pace allows,
// and the row ends with the last one. A sizing that comes after a report
// changes nothing.
TEST_F(StatusTrackingTest, TheSizingReachesTheRowBeforeAnyReport) {
  auto inner = std::make_shared<RecordingSink>();
  auto tracking = sink(inner);
  const auto now = ProgressInfo::Clock::now();
  ProgressInfo sized("owner/model", now, "model.gguf", now, 200, 1, 2, 300, 150);
  sized.current_file_downloaded_bytes = 50;
  tracking->on_download_sized(sized);
  EXPECT_TRUE(inner->progress().empty());
  auto row = store().read_by_identity(key());
  ASSERT_TRUE(row.ok() && row->has_value());
  EXPECT_EQ((*row)->state, ModelState::Downloading);
  EXPECT_EQ((*row)->total_bytes, 300u);
  EXPECT_EQ((*row)->downloaded_bytes, 150u);
  EXPECT_EQ((*row)->current_file, "model.gguf");
  EXPECT_EQ((*row)->current_file_downloaded_bytes, 50u);
  EXPECT_EQ((*row)->total_files, 2u);
  EXPECT_DOUBLE_EQ((*row)->progress(), 0.5);

  ProgressInfo info("owner/model", now, "model.gguf", now, 200, 1, 2, 300, 150);
  info.update(10);
  tracking->on_progress(info);
  tracking->on_download_sized(sized);
  tracking->flush();
  row = store().read_by_identity(key());
  ASSERT_TRUE(row.ok() && row->has_value());
  EXPECT_EQ((*row)->downloaded_bytes, 160u);
  EXPECT_EQ(inner->progress().size(), 1u);
}

TEST_F(StatusTrackingTest, WithoutInnerSinkProgressStillReachesTheRow) {
  auto tracking = sink();
  const auto now = ProgressInfo::Clock::now();
  ProgressInfo info("owner/model", now, "config.json", now, 10, 0, 1, 10, 0);
  info.update(10);
  tracking->on_model_start("owner/model");
  tracking->on_file_start("owner/model", "config.json");
  tracking->on_progress(info);
  tracking->on_log("warn", "x", "y");
  tracking->on_already_completed("owner/model", 1, "config.json", 0, 10);
  tracking->on_file_complete("owner/model", 1, "config.json", 0, 10);
  tracking->on_model_complete("owner/model", 1, 10);
  tracking->on_error("owner/model", "boom");

  auto row = store().read_by_identity(key());
  ASSERT_TRUE(row.ok() && row->has_value());
  EXPECT_EQ((*row)->downloaded_bytes, 10u);
}

TEST_F(StatusTrackingTest, FailedStatusWriteIsSwallowedAndForwardingGoesOn) {
  auto inner = std::make_shared<RecordingSink>();
  auto tracking = sink(inner);
  // A directory where the row's file belongs makes every write fail.
  fs::remove(store().status_path_for_identity(key()));
  fs::create_directories(store().status_path_for_identity(key()) / "blocker");
  const auto now = ProgressInfo::Clock::now();
  ProgressInfo info("owner/model", now, "model.gguf", now, 10, 0, 1, 10, 0);
  tracking->on_progress(info);
  EXPECT_EQ(inner->progress().size(), 1u);
}

// The row of a completed model counts every byte of it, however few of them
// the reports counted: a resumed file's bytes that were on disk before, and
// files found complete on disk, which are never reported at all. Its counters
// are the model's whole size, its progress 1, and its current file the last
// one, whole.
TEST_F(StatusTrackingTest, ACompletedModelsRowCountsEveryByteWhateverTheReportsCounted) {
  static constexpr uint64_t kConfig = 23;
  static constexpr uint64_t kWeights = 1000;
  static constexpr uint64_t kTotal = kConfig + kWeights;
  struct Case {
    const char* name;
    // What the download reported before the model completed.
    std::function<void(StatusTrackingProgressCallback&)> report;
    size_t reports;  // progress reports the host's sink hears
  };
  const auto now = ProgressInfo::Clock::now();
  const Case cases[] = {
      {"every file found complete on disk, no progress reported",
       [](StatusTrackingProgressCallback& t) {
         t.on_model_start("owner/model");
         t.on_already_completed("owner/model", 2, "config.json", 0, kConfig);
         t.on_already_completed("owner/model", 2, "model.gguf", 1, kWeights);
       },
       0},
      // The first file found complete, the second resumed from 600 bytes on
      // disk that the reports left out.
      {"a resumed file whose present bytes were not counted",
       [now](StatusTrackingProgressCallback& t) {
         t.on_already_completed("owner/model", 2, "config.json", 0, kConfig);
         t.on_file_start("owner/model", "model.gguf");
         ProgressInfo info("owner/model", now, "model.gguf", now, kWeights, 1, 2, kTotal, 0);
         info.update(kWeights - 600);
         t.on_progress(info);
         t.on_file_complete("owner/model", 2, "model.gguf", 1, kWeights);
       },
       1},
      {"reports that counted every byte",
       [now](StatusTrackingProgressCallback& t) {
         ProgressInfo info("owner/model", now, "model.gguf", now, kWeights, 1, 2, kTotal, kConfig);
         info.update(kWeights);
         t.on_progress(info);
       },
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root);
    running_download = hold_download_lock(q4);
    auto inner = std::make_shared<RecordingSink>();
    auto tracking = sink(inner);
    c.report(*tracking);
    tracking->on_model_complete("owner/model", 2, kTotal);

    auto row = store().read_by_identity(key());
    ASSERT_TRUE(row.ok() && row->has_value());
    EXPECT_EQ((*row)->state, ModelState::Downloading);
    EXPECT_EQ((*row)->downloaded_bytes, kTotal);
    EXPECT_EQ((*row)->total_bytes, kTotal);
    EXPECT_DOUBLE_EQ((*row)->progress(), 1.0);
    EXPECT_EQ((*row)->current_file, "model.gguf");
    EXPECT_EQ((*row)->current_file_index, 1u);
    EXPECT_EQ((*row)->total_files, 2u);
    EXPECT_EQ((*row)->current_file_bytes, kWeights);
    EXPECT_EQ((*row)->current_file_downloaded_bytes, kWeights);
    // The host's sink hears the reports as they were, and no more of them.
    EXPECT_EQ(inner->progress().size(), c.reports);
  }
}

// The completed model's row never overwrites a user's cancellation: the
// store's guard keeps a row failed with "download cancelled by user", and a
// cancel marker's row, as they are.
TEST_F(StatusTrackingTest, ACompletedModelsRowNeverOverwritesACancellation) {
  struct Case {
    const char* name;
    std::function<void(StatusTrackingTest&)> cancel;
  };
  const Case cases[] = {
      {"row cancelled by the user",
       [](StatusTrackingTest& t) {
         auto row = *t.store().read_by_identity(t.key());
         row->mark_failed("download cancelled by user", false, false);
         ASSERT_TRUE(t.store().write(*row).ok());
       }},
      {"cancel marker",
       [](StatusTrackingTest& t) {
         ASSERT_TRUE(t.store().request_cancel_by_identity(t.key(), "stop").ok());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root);
    running_download = hold_download_lock(q4);
    auto tracking = sink();
    tracking->on_already_completed("owner/model", 1, "model.gguf", 0, 100);
    c.cancel(*this);
    const auto before = store().read_by_identity(key());
    ASSERT_TRUE(before.ok() && before->has_value());

    tracking->on_model_complete("owner/model", 1, 100);
    auto after = store().read_by_identity(key());
    ASSERT_TRUE(after.ok() && after->has_value());
    EXPECT_EQ(**after, **before);
    EXPECT_EQ((*after)->downloaded_bytes, 0u);
  }
}

// A store over the test's cache root that counts the status rows it writes.
struct RowCountingStore {
  explicit RowCountingStore(const fs::path& root)
      : store(
            root, [](uint32_t) { return true; },
            [this](const fs::path& temp) {
              // Status rows go through "<64 hex>.json.<pid>.<ns>.<n>.tmp".
              if (temp.filename().string().find(".json.") != std::string::npos) ++rows;
            }) {}
  int rows = 0;
  StatusStore store;
};

TEST_F(StatusTrackingTest, ProgressHeavyDownloadWritesFewRowsThatEndWithTheFinalCounters) {
  RowCountingStore counting(root);
  auto row = counting.store.begin_download("vo:owner/model", q4);
  ASSERT_TRUE(row.ok());
  auto inner = std::make_shared<RecordingSink>();
  auto tracking = std::make_shared<StatusTrackingProgressCallback>(*row, counting.store, inner);
  counting.rows = 0;

  // Two files of 500 blocks each, reported block by block as fast as they come.
  constexpr uint64_t kBlock = 1024;
  constexpr uint64_t kBlocks = 500;
  constexpr uint64_t kFileBytes = kBlock * kBlocks;
  const auto started = std::chrono::steady_clock::now();
  for (uint64_t file = 0; file < 2; ++file) {
    const std::string name = "model-0000" + std::to_string(file + 1) + ".safetensors";
    const auto now = ProgressInfo::Clock::now();
    ProgressInfo info("owner/model", now, name, now, kFileBytes, file, 2, 2 * kFileBytes,
                      file * kFileBytes);
    tracking->on_file_start("owner/model", name);
    for (uint64_t b = 0; b < kBlocks; ++b) {
      info.update(kBlock);
      tracking->on_progress(info);
    }
    tracking->on_file_complete("owner/model", 2, name, file, kFileBytes);
  }
  tracking->on_model_complete("owner/model", 2, 2 * kFileBytes);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  // Every report still reaches the host's sink.
  EXPECT_EQ(inner->progress().size(), 2 * kBlocks);
  // The first row and about four a second after it, and the final one.
  EXPECT_LE(counting.rows, 4 + static_cast<int>(4 * seconds) + 2) << "over " << seconds << " s";
  auto stored = counting.store.read_by_identity(key());
  ASSERT_TRUE(stored.ok() && stored->has_value());
  EXPECT_EQ((*stored)->state, ModelState::Downloading);
  EXPECT_EQ((*stored)->downloaded_bytes, 2 * kFileBytes);
  EXPECT_EQ((*stored)->total_bytes, 2 * kFileBytes);
  EXPECT_EQ((*stored)->current_file, "model-00002.safetensors");
  EXPECT_EQ((*stored)->current_file_index, 1u);
  EXPECT_EQ((*stored)->total_files, 2u);
  EXPECT_EQ((*stored)->current_file_bytes, kFileBytes);
  EXPECT_EQ((*stored)->current_file_downloaded_bytes, kFileBytes);
}

// The pace of rows and cancellation checks on a clock the test moves.
class PacedTrackingTest : public StatusTrackingTest {
 protected:
  std::shared_ptr<StatusTrackingProgressCallback> paced(const StatusStore& on) {
    auto row = on.begin_download("vo:owner/model", q4);
    EXPECT_TRUE(row.ok());
    StatusTrackingPace pace;
    pace.now = [this] { return origin + elapsed; };
    return std::make_shared<StatusTrackingProgressCallback>(*row, on, nullptr, pace);
  }
  std::optional<DownloadStatus> stored_row(const StatusStore& on) {
    auto r = on.read_by_identity(key());
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : std::nullopt;
  }

  const ProgressInfo::Instant origin = ProgressInfo::Clock::now();
  std::chrono::milliseconds elapsed{0};
};

TEST_F(PacedTrackingTest, RowsAtTheFirstReportAndOtherwiseOncePerInterval) {
  RowCountingStore counting(root);
  auto tracking = paced(counting.store);
  counting.rows = 0;
  ProgressInfo a("owner/model", origin, "a.bin", origin, 100, 0, 2, 200, 0, origin);
  const auto report = [&](ProgressInfo& info, int ms, uint64_t bytes) {
    elapsed = std::chrono::milliseconds(ms);
    info.update_at(bytes, origin + elapsed);
    tracking->on_progress(info);
  };
  struct Step {
    int at_ms;
    uint64_t bytes;
    int rows_after;              // rows written so far
    uint64_t stored_file_bytes;  // current_file_downloaded_bytes of the stored row
  };
  const Step steps[] = {
      {0, 10, 1, 10},    // the first report
      {100, 10, 1, 10},  // kept
      {200, 10, 1, 10},  // kept
      {260, 10, 2, 40},  // an interval since the last row
      {300, 10, 2, 40},  // kept
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.at_ms);
    report(a, step.at_ms, step.bytes);
    EXPECT_EQ(counting.rows, step.rows_after);
    EXPECT_EQ(stored_row(counting.store)->current_file_downloaded_bytes, step.stored_file_bytes);
  }
  // An error writes the kept report before anyone writes the terminal row.
  tracking->on_error("owner/model", "boom");
  EXPECT_EQ(counting.rows, 3);
  EXPECT_EQ(stored_row(counting.store)->current_file_downloaded_bytes, 50u);
  tracking->on_error("owner/model", "again");
  EXPECT_EQ(counting.rows, 3) << "nothing was kept";

  // Neither a file's last bytes, its completion nor the next file's first
  // report is a row of its own within the interval.
  report(a, 310, 50);
  tracking->on_file_complete("owner/model", 2, "a.bin", 0, 100);
  ProgressInfo b("owner/model", origin, "b.bin", origin, 100, 1, 2, 200, 100, origin);
  tracking->on_file_start("owner/model", "b.bin");
  report(b, 320, 30);
  report(b, 330, 30);
  tracking->on_file_complete("owner/model", 2, "b.bin", 1, 100);
  EXPECT_EQ(counting.rows, 3);
  EXPECT_EQ(stored_row(counting.store)->current_file, "a.bin");
  // An interval after the last row, the next report is written.
  report(b, 560, 10);
  EXPECT_EQ(counting.rows, 4);
  EXPECT_EQ(stored_row(counting.store)->current_file_downloaded_bytes, 70u);
  // flush() writes what was kept, with the counters of the last report, and
  // nothing when nothing was kept.
  tracking->flush();
  EXPECT_EQ(counting.rows, 4);
  report(b, 570, 30);
  tracking->flush();
  EXPECT_EQ(counting.rows, 5);
  auto last = stored_row(counting.store);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->current_file, "b.bin");
  EXPECT_EQ(last->current_file_downloaded_bytes, 100u);
  EXPECT_EQ(last->downloaded_bytes, 200u);
}

TEST_F(PacedTrackingTest, ManySmallFilesWithinOneIntervalWriteOneRowAndTheFinalOne) {
  RowCountingStore counting(root);
  auto tracking = paced(counting.store);
  counting.rows = 0;
  constexpr uint64_t kFiles = 100;
  constexpr uint64_t kFileBytes = 4096;
  for (uint64_t i = 0; i < kFiles; ++i) {
    const std::string name = "shard-" + std::to_string(i) + ".bin";
    elapsed = std::chrono::milliseconds(i);  // a millisecond a file
    ProgressInfo info("owner/model", origin, name, origin + elapsed, kFileBytes, i, kFiles,
                      kFiles * kFileBytes, i * kFileBytes, origin + elapsed);
    tracking->on_file_start("owner/model", name);
    info.update_at(kFileBytes, origin + elapsed);
    tracking->on_progress(info);
    tracking->on_file_complete("owner/model", kFiles, name, i, kFileBytes);
  }
  EXPECT_EQ(counting.rows, 1);
  tracking->on_model_complete("owner/model", kFiles, kFiles * kFileBytes);
  EXPECT_EQ(counting.rows, 2);
  auto stored = stored_row(counting.store);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->downloaded_bytes, kFiles * kFileBytes);
  EXPECT_EQ(stored->current_file, "shard-99.bin");
  EXPECT_EQ(stored->current_file_index, kFiles - 1);
}

// While the bytes stall, the download keeps asking whether to stop: a report
// kept back when the last bytes came reaches the row once its interval has
// passed, not only when more bytes come.
TEST_F(PacedTrackingTest, KeptReportReachesTheRowWhileTheBytesStall) {
  RowCountingStore counting(root);
  auto tracking = paced(counting.store);
  counting.rows = 0;
  ProgressInfo info("owner/model", origin, "a.bin", origin, 1000, 0, 1, 1000, 0, origin);
  info.update_at(76, origin);
  tracking->on_progress(info);
  elapsed = std::chrono::milliseconds(20);
  info.update_at(500, origin + elapsed);
  tracking->on_progress(info);  // kept: within the interval of the first row
  ASSERT_EQ(counting.rows, 1);

  struct Check {
    int at_ms;
    int rows_after;
    uint64_t stored_bytes;
  };
  const Check checks[] = {
      {100, 1, 76},   // still within the interval
      {250, 2, 576},  // an interval after the last row: the kept report is written
      {500, 2, 576},  // nothing more was kept
  };
  for (const Check& c : checks) {
    SCOPED_TRACE(c.at_ms);
    elapsed = std::chrono::milliseconds(c.at_ms);
    EXPECT_EQ(tracking->should_cancel(), std::nullopt);
    EXPECT_EQ(counting.rows, c.rows_after);
    EXPECT_EQ(stored_row(counting.store)->downloaded_bytes, c.stored_bytes);
  }
}

TEST_F(PacedTrackingTest, CancellationIsReadOncePerIntervalAndTheFirstTimeAlways) {
  auto tracking = paced(store());
  EXPECT_EQ(tracking->should_cancel(), std::nullopt);
  ASSERT_TRUE(store().request_cancel_by_identity(key(), "stop").ok());
  elapsed = std::chrono::milliseconds(200);
  EXPECT_EQ(tracking->should_cancel(), std::nullopt) << "answered from the last reading";
  elapsed = std::chrono::milliseconds(250);
  EXPECT_EQ(tracking->should_cancel(), "stop");
  ASSERT_TRUE(store().clear_cancel_by_identity(key()).ok());
  elapsed = std::chrono::milliseconds(300);
  EXPECT_EQ(tracking->should_cancel(), "stop");
  elapsed = std::chrono::milliseconds(600);
  EXPECT_EQ(tracking->should_cancel(), std::nullopt);
}

}  // namespace
}  // namespace cartridge
