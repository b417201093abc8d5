// What the model store does with what another user of a shared cache keeps
// from this one (a model folder or a stage made under umask 077): a read the
// system refuses is no damage. Nothing is removed or rewritten for it, the
// other models are answered as ever, the listings show it with what its row
// says (a download that is gone, gone), and a query of it says plainly that it
// cannot be read.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "cartridge/manager/model_dirs.h"
#include "cartridge/repository/model_dir_name.h"
#include "manager_fixture.h"
#include "support/captured_diagnostics.h"
#include "support/refused_writes.h"

namespace cartridge {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class RefusedReadsTest : public ManagerTest {
 protected:
  // Another user's: the Q4 variant of vo:owner/model, Ready in its folder;
  // a download of vo:owner/paused that failed and can be resumed; a
  // download of vo:owner/killed whose process is gone, its row still
  // Downloading. This user's: vo:owner/other, Ready in its folder.
  void SetUp() override {
    plant_model_dir(model_dir, q4);
    plant_row(q4, [&](DownloadStatus& r) { r.mark_ready(model_dir, 30); });
    plant_stage(paused_stage, paused);
    plant_row(paused, [](DownloadStatus& r) { r.mark_failed("network", true, true); });
    plant_stage(killed_stage, killed);
    plant_row(killed, [](DownloadStatus& r) {
      r.state = ModelState::Downloading;
      r.process_id = kDeadPid;
      r.downloaded_bytes = 8;
      r.total_bytes = 20;
    });
    plant_model_dir(mine_dir, other_model_q4);
    plant_row(other_model_q4, [&](DownloadStatus& r) { r.mark_ready(mine_dir, 30); });
    // The hub's check reads each folder's record, as the repository's does.
    repo->availability_for = [this](const ModelSpec& spec) {
      using Answer = common::Result<ModelAvailability, VantorelError>;
      const fs::path dir = root / sanitize_model_spec_for_fs(spec);
      if (!path_exists_following_links(dir)) {
        return Answer(ModelAvailability{std::nullopt, std::nullopt, false, true});
      }
      auto meta = read_model_spec_metadata(dir);
      if (!meta.ok()) return Answer(common::err(std::move(meta).error()));
      return Answer(ModelAvailability{30, dir, true, true});
    };
  }

  void plant_stage(const fs::path& dir, const RefinedModelSpec& refined) {
    write_text(dir / "model.gguf", "GGUF-wei");
    ASSERT_TRUE(write_model_spec_metadata(dir, refined).ok());
    write_text(stage_lock_path(dir), "");
  }

  void plant_row(const RefinedModelSpec& refined, const std::function<void(DownloadStatus&)>& set) {
    DownloadStatus row = DownloadStatus::create(refined.canonical_spec);
    row.refined = refined;
    set(row);
    ASSERT_TRUE(manager->status_store().write(row).ok());
  }

  // Runs `body` as a user kept out of the other user's folder and stages;
  // why it could not, where that cannot be done (empty when it ran).
  std::string kept_out(const std::function<void()>& body) {
    const std::vector<fs::path> theirs = {model_dir, paused_stage, killed_stage};
    for (const fs::path& p : theirs) fs::permissions(p, fs::perms::none);
    const std::string why_not = test_support::bound_by_modes(body);
    for (const fs::path& p : theirs) fs::permissions(p, fs::perms::owner_all);
    return why_not;
  }

  const RefinedModelSpec paused =
      refined_variant("vo:owner/paused", "media:enc=utf-8;gguf;q4;model-spec");
  const RefinedModelSpec killed =
      refined_variant("vo:owner/killed", "media:enc=utf-8;gguf;q4;model-spec");
  const fs::path paused_stage = stage_root / "vo_owner_paused";
  const fs::path killed_stage = stage_root / "vo_owner_killed";
  const fs::path mine_dir = root / "vo_owner_other";
};

TEST_F(RefusedReadsTest, QueriesOfOtherModelsSucceedAndNothingIsRemoved) {
  const std::vector<std::pair<std::string, std::string>> before = files_under(root);
  test_support::CapturedDiagnostics diagnostics;
  const std::string why_not = kept_out([&] {
    auto mine = manager->get_download_status_for_refined(other_model_q4, token);
    ASSERT_TRUE(mine.ok()) << mine.error().to_string();
    EXPECT_EQ(mine->state, ModelState::Ready);

    // A query of what this user may not read says so, naming what it read.
    const std::vector<std::pair<RefinedModelSpec, fs::path>> unreadable = {{q4, model_dir},
                                                                           {paused, paused_stage}};
    for (const auto& [refined, path] : unreadable) {
      SCOPED_TRACE(refined.canonical_spec);
      auto status = manager->get_download_status_for_refined(refined, token);
      ASSERT_FALSE(status.ok());
      EXPECT_TRUE(status.error().is_read_refused());
      const std::string text = status.error().to_string();
      EXPECT_THAT(text, HasSubstr("'" + refined.canonical_spec + "' cannot be read by this user"));
      EXPECT_THAT(text, HasSubstr((path / ".quorvex-model-spec.json").string() +
                                  ": EACCES: Permission denied"));
    }

    // A download that is gone, whose stage this user may not inspect, is
    // answered gone as its owner would find it (Failed, the figures its row
    // holds, no process), saying why; nothing is written for it. A download
    // of it fails plainly, changing nothing.
    auto gone = manager->get_download_status_for_refined_with_recovery_note(killed, token);
    ASSERT_TRUE(gone.ok()) << gone.error().to_string();
    EXPECT_EQ(gone->status.state, ModelState::Failed);
    EXPECT_EQ(gone->status.process_id, std::nullopt);
    EXPECT_EQ(gone->status.downloaded_bytes, 8u);
    EXPECT_EQ(gone->status.total_bytes, std::optional<uint64_t>(20));
    EXPECT_EQ(gone->status.resume_available, std::optional<bool>(true));
    EXPECT_THAT(gone->status.error_message.value_or(""),
                HasSubstr("download process exited before completion; its stage " +
                          killed_stage.string() + " cannot be inspected by this user"));
    ASSERT_TRUE(gone->unsettled.has_value());
    EXPECT_THAT(gone->unsettled->to_string(),
                HasSubstr("'vo:owner/killed' cannot be read by this user"));
    auto tracked = manager->download_model_with_callback("vo:owner/killed", killed, pattern, out,
                                                         nullptr, token);
    ASSERT_FALSE(tracked.ok());
    EXPECT_THAT(tracked.error().to_string(), HasSubstr("cannot be read by this user"));

    // The listings answer, every model in them: the unreadable ones as their
    // rows say, with the reason; none of them running.
    auto listed = manager->list_model_statuses(token);
    ASSERT_TRUE(listed.ok()) << listed.error().to_string();
    std::vector<std::string> specs;
    for (const DownloadStatus& row : *listed) {
      specs.push_back(row.refined.canonical_spec);
      if (row.refined.identity_key() == other_model_q4.identity_key()) {
        EXPECT_EQ(row.state, ModelState::Ready);
        continue;
      }
      EXPECT_THAT(row.error_message.value_or(""),
                  ::testing::AnyOf(HasSubstr("cannot be read by this user"),
                                   HasSubstr("cannot be inspected by this user")));
      if (row.refined.identity_key() == q4.identity_key()) {
        EXPECT_EQ(row.state, ModelState::Ready);
        EXPECT_EQ(row.local_path, std::optional<fs::path>(model_dir));
      }
      if (row.refined.identity_key() == paused.identity_key()) {
        EXPECT_EQ(row.state, ModelState::Failed);
        EXPECT_EQ(row.resume_available, std::optional<bool>(true));
      }
      if (row.refined.identity_key() == killed.identity_key()) {
        EXPECT_EQ(row.state, ModelState::Failed);
        EXPECT_EQ(row.process_id, std::nullopt);
        EXPECT_EQ(row.downloaded_bytes, 8u);
      }
    }
    std::sort(specs.begin(), specs.end());
    EXPECT_EQ(specs, (std::vector<std::string>{"vo:owner/killed", "vo:owner/model",
                                               "vo:owner/other", "vo:owner/paused"}));
    auto compatible = manager->list_compatible_model_statuses({"llama"}, token);
    ASSERT_TRUE(compatible.ok()) << compatible.error().to_string();
  });
  if (!why_not.empty()) GTEST_SKIP() << why_not;

  EXPECT_EQ(files_under(root), before);
  for (DiagnosticLevel level : {DiagnosticLevel::kWarn, DiagnosticLevel::kError}) {
    for (const std::string& text : diagnostics.texts(level)) {
      for (const char* said : {"Purging", "Deleting incompatible", "Replacing the download status",
                               "rm -rf", "Cannot write"}) {
        EXPECT_THAT(text, ::testing::Not(HasSubstr(said)));
      }
    }
  }
}

}  // namespace
}  // namespace cartridge
