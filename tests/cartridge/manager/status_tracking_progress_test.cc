// The progress sink of a tracked download: progress into the status row,
// cancellation requests out of markers and rows, forwarding to the host sink.
#include "cartridge/manager/status_tracking_progress.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "manager_fixture.h"
#include "support/download_test_sink.h"

namespace cartridge {
namespace {

namespace fs = std::filesystem;

class StatusTrackingTest : public ManagerTest {
 public:
  std::shared_ptr<StatusTrackingProgressCallback> sink(
      std::shared_ptr<VantorelProgressCallback> inner = nullptr) {
    auto row = store().begin_download("vo:owner/model", q4);
    EXPECT_TRUE(row.ok());
    return std::make_shared<StatusTrackingProgressCallback>(*row, store(), std::move(inner));
  }
  const StatusStore& store() { return manager->status_store(); }
  std::string key() { return q4.identity_key(); }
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

}  // namespace
}  // namespace cartridge
