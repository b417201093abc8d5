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
    plant_row(paused, [](DownloadStatus& r) {
      r.mark_failed("network", true, true);
      r.downloaded_bytes = 8;
      r.total_bytes = 20;
    });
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

    // A query of a folder this user may not read says so, naming what it read.
    auto status = manager->get_download_status_for_refined(q4, token);
    ASSERT_FALSE(status.ok());
    EXPECT_TRUE(status.error().is_read_refused());
    EXPECT_THAT(status.error().to_string(),
                HasSubstr("'" + q4.canonical_spec + "' cannot be read by this user"));
    EXPECT_THAT(status.error().to_string(),
                HasSubstr((model_dir / ".quorvex-model-spec.json").string() +
                          ": EACCES: Permission denied"));

    // A stopped download whose stage this user may not inspect (one killed,
    // its row still Downloading; one that failed and may be resumed) is
    // answered as its owner would find it: Failed, the figures its row
    // holds, no process, resumable, and why. Nothing is written for it; a
    // download of it fails plainly, changing nothing.
    struct Stopped {
      const RefinedModelSpec& refined;
      const char* error;
    };
    const std::string uninspected = "download process exited before completion; its stage " +
                                    killed_stage.string() + " cannot be inspected by this user";
    for (const Stopped& c : {Stopped{killed, uninspected.c_str()}, Stopped{paused, "network"}}) {
      SCOPED_TRACE(c.refined.canonical_spec);
      auto stopped = manager->get_download_status_for_refined_with_recovery_note(c.refined, token);
      ASSERT_TRUE(stopped.ok()) << stopped.error().to_string();
      EXPECT_EQ(stopped->status.state, ModelState::Failed);
      EXPECT_EQ(stopped->status.process_id, std::nullopt);
      EXPECT_EQ(stopped->status.downloaded_bytes, 8u);
      EXPECT_EQ(stopped->status.total_bytes, std::optional<uint64_t>(20));
      EXPECT_EQ(stopped->status.resume_available, std::optional<bool>(true));
      EXPECT_THAT(stopped->status.error_message.value_or(""), HasSubstr(c.error));
      ASSERT_TRUE(stopped->unsettled.has_value());
      EXPECT_THAT(stopped->unsettled->to_string(),
                  HasSubstr("'" + c.refined.canonical_spec + "' cannot be read by this user"));
      auto tracked = manager->download_model_with_callback(c.refined.canonical_spec, c.refined,
                                                           pattern, out, nullptr, token);
      ASSERT_FALSE(tracked.ok());
      EXPECT_THAT(tracked.error().to_string(), HasSubstr("cannot be read by this user"));
    }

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
      if (row.refined.identity_key() == q4.identity_key()) {
        EXPECT_THAT(row.error_message.value_or(""), HasSubstr("cannot be read by this user"));
        EXPECT_EQ(row.state, ModelState::Ready);
        EXPECT_EQ(row.local_path, std::optional<fs::path>(model_dir));
        continue;
      }
      EXPECT_EQ(row.state, ModelState::Failed);
      EXPECT_EQ(row.process_id, std::nullopt);
      EXPECT_EQ(row.downloaded_bytes, 8u);
      EXPECT_EQ(row.resume_available, std::optional<bool>(true));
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

// The cache answers a download of the variant its folder holds while another
// user's download of that variant (a wider selection), stopped part-way,
// keeps a stage this user may not inspect: the answer records nothing over
// that download's row, which its owner's next command settles, keeping the
// stage. Written Ready, the row would have that stage removed as a finished
// download's.
TEST_F(RefusedReadsTest, ACachedAnswerLeavesTheRowOfAStageThisUserMayNotInspect) {
  plant_stage(stage, q4);
  plant_row(q4, [](DownloadStatus& r) {
    r.state = ModelState::Downloading;
    r.process_id = kDeadPid;
  });
  const std::vector<std::pair<std::string, std::string>> before = files_under(root);
  fs::permissions(stage, fs::perms::none);
  const std::string why_not = test_support::bound_by_modes([&] {
    auto ready = manager->record_download_ready(q4, model_dir);
    EXPECT_TRUE(ready.ok()) << ready.error().to_string();
  });
  fs::permissions(stage, fs::perms::owner_all);
  if (!why_not.empty()) GTEST_SKIP() << why_not;
  EXPECT_EQ(files_under(root), before);
}

// A member's download that another member's stage refuses before it fetches
// anything (their download of the model, stopped part-way: made under umask
// 077, a stage this user may not read; under 022, one it may read but not
// write nor replace) answers the stage's refusal and leaves every status row
// as it stood, byte for byte: no row of its own variant claims that stage, and
// its failure goes into no row of the owner's. The owner's commands then find
// their own row and stage resumable, and nothing of the other variant. Where
// the stage is this user's own, which its modes keep even from them, the row
// says the failure, with the stage kept for them to judge.
TEST_F(RefusedReadsTest, ADownloadRefusedByAnotherUsersStageLeavesEveryRowAsItWas) {
  constexpr fs::perms kPrivate = fs::perms::owner_all;
  constexpr fs::perms kReadOnly = fs::perms::owner_all | fs::perms::group_read |
                                  fs::perms::group_exec | fs::perms::others_read |
                                  fs::perms::others_exec;
  struct Case {
    const char* name;
    const RefinedModelSpec& downloaded;
    fs::perms mode;
    bool theirs;
    const char* error;
  };
  const Case cases[] = {
      {"their stage of another variant, 0700", f16, kPrivate, true, "EACCES: Permission denied"},
      {"their stage of another variant, 0755", f16, kReadOnly, true,
       "Failed to remove staged model directory"},
      {"their stage of this variant, 0755", q8, kReadOnly, true,
       "Failed to write model-spec metadata"},
      {"this user's own stage of another variant, mode 0", f16, fs::perms::none, false,
       "EACCES: Permission denied"},
  };
  const fs::path status_dir = manager->status_store().status_dir();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root);
    // The owner's download of q8, stopped part-way and recorded so by a
    // command that could read its stage.
    plant_stage(stage, q8);
    plant_row(q8, [](DownloadStatus& r) {
      r.mark_failed(std::string(kDownloadProcessExited), true, true);
      r.downloaded_bytes = 8;
      r.total_bytes = 20;
    });
    const auto rows_before = files_under(status_dir);
    const auto stage_before = files_under(stage);
    if (c.theirs) hand_to_another_user(stage);
    fs::permissions(stage, c.mode);
    const std::string why_not = test_support::bound_by_modes([&] {
      auto tracked = manager->download_model_with_callback(
          c.downloaded.canonical_spec, c.downloaded, pattern, out, nullptr, token);
      ASSERT_FALSE(tracked.ok());
      EXPECT_THAT(tracked.error().to_string(), HasSubstr(c.error));
    });
    fs::permissions(stage, fs::perms::owner_all);
    if (!why_not.empty()) GTEST_SKIP() << why_not;
    EXPECT_EQ(files_under(stage), stage_before);
    auto row = manager->status_store().read_by_identity(f16.identity_key());
    ASSERT_TRUE(row.ok()) << row.error().to_string();
    if (!c.theirs) {
      EXPECT_EQ(files_under(status_dir).size(), rows_before.size() + 1);
      ASSERT_TRUE(row->has_value());
      EXPECT_EQ((*row)->state, ModelState::Failed);
      EXPECT_EQ((*row)->process_id, std::nullopt);
      EXPECT_EQ((*row)->resume_available, std::optional<bool>(true));
      continue;
    }
    EXPECT_EQ(files_under(status_dir), rows_before);
    EXPECT_FALSE(row->has_value());

    // The owner's commands.
    auto spec = ModelSpec::from_string("vo:owner/model");
    auto own = manager->recover_status_for_refined(root, *spec, q8);
    ASSERT_TRUE(own.ok() && own->has_value());
    EXPECT_EQ((*own)->error_message, std::optional<std::string>(kDownloadProcessExited));
    EXPECT_EQ((*own)->resume_available, std::optional<bool>(true));
    EXPECT_EQ(read_text(stage / "model.gguf"), "GGUF-wei");
    auto other = manager->get_download_status_for_refined(f16, token);
    ASSERT_TRUE(other.ok()) << other.error().to_string();
    EXPECT_EQ(other->state, ModelState::NotDownloaded);
  }
}

}  // namespace
}  // namespace cartridge
