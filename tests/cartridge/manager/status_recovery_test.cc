// Recovery of one identity's status row and stage after its downloader died
// or finished.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cartridge/manager/model_dirs.h"
#include "cartridge/store/file_lock.h"
#include "manager_fixture.h"
#include "support/outside_entry.h"

namespace cartridge {
namespace {

namespace fs = std::filesystem;

class StatusRecoveryTest : public ManagerTest {
 protected:
  StatusRecoveryTest() { alive.insert(kLivePid); }

  // A stored row with fixed times, so that an unwritten row compares equal.
  DownloadStatus plant_row(ModelState state, std::function<void(DownloadStatus&)> edit = {}) {
    DownloadStatus row = DownloadStatus::create("vo:owner/model");
    row.refined = q4;
    row.state = state;
    row.updated_at_unix_seconds = 1700000000;
    if (edit) edit(row);
    EXPECT_TRUE(manager->status_store().write(row).ok());
    return row;
  }

  ModelManager::Result<std::optional<DownloadStatus>> recover() {
    auto spec = ModelSpec::from_string("vo:owner/model");
    return manager->recover_status_for_refined(root, *spec, q4);
  }

  std::optional<DownloadStatus> stored() {
    return *manager->status_store().read_by_identity(q4.identity_key());
  }
};

TEST_F(StatusRecoveryTest, NoRowIsNoneAndTouchesNothing) {
  write_text(stage / "model.gguf", "partial");
  auto row = recover();
  ASSERT_TRUE(row.ok());
  EXPECT_FALSE(row->has_value());
  EXPECT_TRUE(fs::exists(stage / "model.gguf"));
}

TEST_F(StatusRecoveryTest, RowsAndStagesAfterRecovery) {
  static constexpr char kNoRoom[] =
      "Insufficient disk space at /c: needed 300 bytes, only 200 bytes available";
  const auto failed_for_lack_of_room = [](DownloadStatus& r) {
    r.error_message = kNoRoom;
    r.retryable_error = false;
    r.resume_available = true;
    r.downloaded_bytes = std::string("partial").size();  // what its stage holds
  };
  struct Case {
    const char* name;
    ModelState state;
    std::function<void(DownloadStatus&)> edit;
    std::optional<RefinedModelSpec> stage_identity;  // none: no stage
    // Expectations.
    bool rewritten;
    ModelState after;
    std::optional<std::string> error_message;
    std::optional<bool> retryable;
    std::optional<bool> resume;
    bool stage_kept;
    // Whether the row's download holds the identity's download lock.
    bool download_lock = false;
    // Whether the model's folder holds the variant (model.gguf), and whether
    // the stage's model.gguf is a link of the folder's rather than a file it
    // adds.
    bool folder_holds = false;
    bool stage_links_folder = false;
  };
  const std::vector<Case> cases = {
      {"downloading, process alive", ModelState::Downloading,
       [](DownloadStatus& r) { r.process_id = kLivePid; }, q4, false, ModelState::Downloading,
       std::nullopt, false, false, true, /*download_lock=*/true},
      // Its download was killed, and the id came round to another process.
      {"downloading, its process id now another process's, stage matches", ModelState::Downloading,
       [](DownloadStatus& r) { r.process_id = kLivePid; }, q4, true, ModelState::Failed,
       "download process exited before completion", true, true, true},
      {"downloading, its process id now another process's, no stage", ModelState::Downloading,
       [](DownloadStatus& r) { r.process_id = kLivePid; }, std::nullopt, true, ModelState::Failed,
       "download process exited before completion", true, false, false},
      {"downloading, process gone, stage matches", ModelState::Downloading,
       [](DownloadStatus& r) { r.process_id = kDeadPid; }, q4, true, ModelState::Failed,
       "download process exited before completion", true, true, true},
      {"downloading, process gone, stage of another variant left alone", ModelState::Downloading,
       [](DownloadStatus& r) { r.process_id = kDeadPid; }, q8, true, ModelState::Failed,
       "download process exited before completion", true, false, true},
      {"downloading without process id",
       ModelState::Downloading,
       {},
       std::nullopt,
       true,
       ModelState::Failed,
       "download process exited before completion",
       true,
       false,
       false},
      {"ready with leftover stage and retry flags", ModelState::Ready,
       [](DownloadStatus& r) {
         r.retryable_error = true;
         r.resume_available = true;
       },
       q4, true, ModelState::Ready, std::nullopt, false, false, false},
      // A stopped download that adds files to the folder of its variant (a
      // download the cache answered wrote the row Ready meanwhile).
      {"ready beside a stage that adds to the folder",
       ModelState::Ready,
       {},
       q4,
       true,
       ModelState::Ready,
       std::nullopt,
       false,
       true,
       true,
       false,
       /*folder_holds=*/true},
      {"ready beside a stage that adds nothing to the folder",
       ModelState::Ready,
       {},
       q4,
       false,
       ModelState::Ready,
       std::nullopt,
       false,
       false,
       false,
       false,
       /*folder_holds=*/true,
       /*stage_links_folder=*/true},
      {"ready beside a stage of another variant",
       ModelState::Ready,
       {},
       q8,
       false,
       ModelState::Ready,
       std::nullopt,
       false,
       false,
       true,
       false,
       /*folder_holds=*/true},
      {"ready, clean",
       ModelState::Ready,
       {},
       std::nullopt,
       false,
       ModelState::Ready,
       std::nullopt,
       false,
       false,
       false},
      {"failed retryable, stage now matches", ModelState::Failed,
       [](DownloadStatus& r) {
         r.error_message = "Network error: reset";
         r.retryable_error = true;
         r.resume_available = false;
       },
       q4, true, ModelState::Failed, "Network error: reset", true, true, true},
      {"failed retryable, stage of another variant left alone", ModelState::Failed,
       [](DownloadStatus& r) {
         r.error_message = "Network error: reset";
         r.retryable_error = true;
         r.resume_available = false;
       },
       q8, false, ModelState::Failed, "Network error: reset", true, false, true},
      {"failed for good, with stage", ModelState::Failed,
       [](DownloadStatus& r) {
         r.error_message = "bad checksum";
         r.retryable_error = false;
         r.resume_available = false;
       },
       q4, false, ModelState::Failed, "bad checksum", false, false, false},
      // A failure for lack of room is not retryable as it stands, but the
      // download resumes from its stage once space is freed.
      {"failed for lack of room, stage matches", ModelState::Failed, failed_for_lack_of_room, q4,
       false, ModelState::Failed, kNoRoom, false, true, true},
      {"failed for lack of room, stage gone", ModelState::Failed, failed_for_lack_of_room,
       std::nullopt, true, ModelState::Failed, kNoRoom, false, false, false},
      {"failed for lack of room, stage of another variant left alone", ModelState::Failed,
       failed_for_lack_of_room, q8, true, ModelState::Failed, kNoRoom, false, false, true},
      {"not downloaded with stage",
       ModelState::NotDownloaded,
       {},
       q4,
       false,
       ModelState::NotDownloaded,
       std::nullopt,
       false,
       false,
       false},
      {"unavailable with stage",
       ModelState::Unavailable,
       {},
       q4,
       false,
       ModelState::Unavailable,
       std::nullopt,
       false,
       false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root);
    if (c.folder_holds) {
      write_text(model_dir / "model.gguf", "whole");
      ASSERT_TRUE(write_model_spec_metadata(model_dir, q4).ok());
    }
    if (c.stage_identity) {
      if (c.stage_links_folder) {
        fs::create_directories(stage);
        fs::create_hard_link(model_dir / "model.gguf", stage / "model.gguf");
      } else {
        write_text(stage / "model.gguf", "partial");
      }
      ASSERT_TRUE(write_model_spec_metadata(stage, *c.stage_identity).ok());
    }
    const DownloadStatus planted = plant_row(c.state, c.edit);
    std::optional<FileLock> download;
    if (c.download_lock) download = hold_download_lock(q4);

    auto row = recover();
    ASSERT_TRUE(row.ok()) << row.error().to_string();
    ASSERT_TRUE(row->has_value());
    EXPECT_EQ((*row)->state, c.after);
    EXPECT_EQ((*row)->error_message, c.error_message);
    EXPECT_EQ((*row)->retryable_error, c.retryable);
    EXPECT_EQ((*row)->resume_available, c.resume);
    EXPECT_EQ(stored(), **row);
    EXPECT_EQ(stored() != planted, c.rewritten);
    EXPECT_EQ(fs::exists(stage), c.stage_kept);
  }
}

// A recovered Failed row says in downloaded_bytes what its stage keeps for
// the next download (a subfolder's files count, the stage's record does
// not), whatever the row said before: a dead download's row, settled, and a
// kept stage's row, each time it is read; a row whose stage is gone says 0.
TEST_F(StatusRecoveryTest, ARecoveredRowSaysTheBytesItsStageKeeps) {
  constexpr uint64_t kReported = 999;
  const auto reported = [](DownloadStatus& r) {
    r.downloaded_bytes = kReported;
    r.total_bytes = 4 * kReported;
  };
  const auto dead = [&](DownloadStatus& r) {
    reported(r);
    r.process_id = kDeadPid;
  };
  const auto failed = [&](bool retryable, bool resume) {
    return [&reported, retryable, resume](DownloadStatus& r) {
      reported(r);
      r.error_message = retryable ? "Network error: reset" : "bad checksum";
      r.retryable_error = retryable;
      r.resume_available = resume;
    };
  };
  const std::string weights = "partial";
  const std::string nested = "nested weights";
  struct Case {
    const char* name;
    ModelState state;
    std::function<void(DownloadStatus&)> edit;
    std::optional<RefinedModelSpec> stage_identity;  // none: no stage
    uint64_t downloaded;
  };
  const Case cases[] = {
      {"downloading, process gone, stage kept", ModelState::Downloading, dead, q4,
       weights.size() + nested.size()},
      {"downloading, process gone, no stage", ModelState::Downloading, dead, std::nullopt, 0},
      {"downloading, process gone, stage of another variant", ModelState::Downloading, dead, q8, 0},
      {"failed retryable, stage kept", ModelState::Failed, failed(true, true), q4,
       weights.size() + nested.size()},
      {"failed for lack of room, stage kept", ModelState::Failed, failed(false, true), q4,
       weights.size() + nested.size()},
      {"failed retryable, stage gone", ModelState::Failed, failed(true, true), std::nullopt, 0},
      {"failed for good, stage removed", ModelState::Failed, failed(false, false), q4, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root);
    if (c.stage_identity) {
      write_text(stage / "model.gguf", weights);
      write_text(stage / "blobs" / "part.bin", nested);
      ASSERT_TRUE(write_model_spec_metadata(stage, *c.stage_identity).ok());
    }
    plant_row(c.state, c.edit);

    auto row = recover();
    ASSERT_TRUE(row.ok()) << row.error().to_string();
    ASSERT_TRUE(row->has_value());
    EXPECT_EQ((*row)->state, ModelState::Failed);
    EXPECT_EQ((*row)->downloaded_bytes, c.downloaded);
    EXPECT_EQ((*row)->progress(),
              static_cast<double>(c.downloaded) / static_cast<double>(4 * kReported));
    EXPECT_EQ(stored(), **row);
  }
}

// All variants of a model share one stage path. A stage whose sidecar names
// another variant holds that variant's bytes, whether its download runs or
// died mid-file (then it can be resumed): neither the recovery of this
// variant nor its purge or removal may take it away.
TEST_F(StatusRecoveryTest, StageOfAnotherVariantsLiveDownloadIsNeverThisVariantsToRemove) {
  struct Case {
    const char* name;
    ModelState state;
    std::function<void(DownloadStatus&)> edit;
  };
  const std::vector<Case> cases = {
      {"downloading, process gone", ModelState::Downloading,
       [](DownloadStatus& r) { r.process_id = kDeadPid; }},
      {"ready", ModelState::Ready, {}},
      {"failed for good", ModelState::Failed,
       [](DownloadStatus& r) {
         r.error_message = "bad checksum";
         r.retryable_error = false;
       }},
      {"not downloaded", ModelState::NotDownloaded, {}},
      {"unavailable", ModelState::Unavailable, {}},
  };
  auto spec = ModelSpec::from_string("vo:owner/model");
  for (const bool other_alive : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (other_alive ? ", q8 downloading" : ", q8 died"));
      fs::remove_all(root);
      auto q8_row = manager->status_store().begin_download("vo:owner/model", q8);
      ASSERT_TRUE(q8_row.ok());
      q8_row->process_id = other_alive ? kLivePid : kDeadPid;
      ASSERT_TRUE(manager->status_store().write(*q8_row).ok());
      std::optional<FileLock> q8_download;
      if (other_alive) q8_download = hold_download_lock(q8);
      write_text(stage / "model.gguf", "q8 partial");
      ASSERT_TRUE(write_model_spec_metadata(stage, q8).ok());
      plant_row(c.state, c.edit);

      auto row = recover();
      ASSERT_TRUE(row.ok()) << row.error().to_string();
      ASSERT_TRUE(row->has_value());
      if (c.state == ModelState::Downloading) {
        EXPECT_EQ((*row)->state, ModelState::Failed);
        EXPECT_EQ((*row)->resume_available, false);
      }
      EXPECT_EQ(read_text(stage / "model.gguf"), "q8 partial");
    }
  }

  fs::remove_all(root);
  auto q8_row = manager->status_store().begin_download("vo:owner/model", q8);
  ASSERT_TRUE(q8_row.ok());
  q8_row->process_id = kLivePid;
  ASSERT_TRUE(manager->status_store().write(*q8_row).ok());
  FileLock q8_download = hold_download_lock(q8);
  write_text(stage / "model.gguf", "q8 partial");
  ASSERT_TRUE(write_model_spec_metadata(stage, q8).ok());
  plant_model_dir(model_dir, q4);
  auto note = manager->purge_local_artifact_for_refined(root, *spec, q4, "test");
  ASSERT_TRUE(note.ok()) << note.error().to_string();
  EXPECT_TRUE(note->has_value());
  EXPECT_FALSE(fs::exists(model_dir));
  EXPECT_EQ(read_text(stage / "model.gguf"), "q8 partial");

  // A download or deletion holding the model's folder keeps it: nothing goes.
  plant_model_dir(model_dir, q4);
  auto busy = FileLock::try_lock(stage_lock_path(stage));
  ASSERT_TRUE(busy.ok() && busy->has_value());
  auto skipped = manager->purge_local_artifact_for_refined(root, *spec, q4, "test");
  ASSERT_TRUE(skipped.ok()) << skipped.error().to_string();
  EXPECT_FALSE(skipped->has_value());
  EXPECT_EQ(read_text(model_dir / "model.gguf"), "GGUF-weights");
}

// A symbolic link in the stage's place is no stage to resume, wherever it
// leads, even to a folder holding this very variant's partial files: no row
// recovered over it says a resume is available. A recovery that clears the
// stage removes the link as an entry; a failed retryable download's recovery
// never clears its stage, and leaves the link to the next download, which
// removes it. What the link led to stays as it was.
TEST_F(StatusRecoveryTest, AStageThatIsALinkIsNeverResumedNorFollowed) {
  struct Case {
    const char* name;
    ModelState state;
    std::function<void(DownloadStatus&)> edit;
    bool link_removed;
  };
  const Case cases[] = {
      {"downloading, process gone", ModelState::Downloading,
       [](DownloadStatus& r) { r.process_id = kDeadPid; }, true},
      {"ready", ModelState::Ready, {}, true},
      {"failed retryable", ModelState::Failed,
       [](DownloadStatus& r) {
         r.error_message = "Network error: reset";
         r.retryable_error = true;
         r.resume_available = true;
       },
       false},
      {"failed for good", ModelState::Failed,
       [](DownloadStatus& r) {
         r.error_message = "bad checksum";
         r.retryable_error = false;
       },
       true},
      {"not downloaded", ModelState::NotDownloaded, {}, true},
  };
  for (const Case& c : cases) {
    for (const test_support::LinkKind& kind : test_support::kLinkKinds) {
      SCOPED_TRACE(std::string(c.name) + ", " + kind.label);
      fs::remove_all(tmp.path());
      test_support::OutsideEntry outside(kind.to, tmp.path() / "outside");
      if (kind.to == test_support::LinkTo::kFolderOutside) {
        write_text(outside.path() / "model.gguf", "partial");
        ASSERT_TRUE(write_model_spec_metadata(outside.path(), q4).ok());
        outside.remember();
      }
      outside.link_at(stage);
      plant_row(c.state, c.edit);

      auto row = recover();
      ASSERT_TRUE(row.ok()) << row.error().to_string();
      ASSERT_TRUE(row->has_value());
      EXPECT_FALSE((*row)->resume_available.value_or(false));
      EXPECT_EQ(stored(), **row);
      EXPECT_EQ(fs::is_symlink(fs::symlink_status(stage)), !c.link_removed);
      EXPECT_TRUE(outside.untouched());
    }
  }
}

TEST_F(StatusRecoveryTest, UnreadableStageSidecarFailsRecoveryOfADeadDownload) {
  plant_row(ModelState::Downloading, [](DownloadStatus& r) { r.process_id = kDeadPid; });
  write_text(stage / ".quorvex-model-spec.json", "{");
  auto row = recover();
  ASSERT_FALSE(row.ok());
  EXPECT_TRUE(row.error().is<VantorelError::FileSystem>());
  EXPECT_EQ(stored()->state, ModelState::Downloading);
  EXPECT_TRUE(fs::exists(stage));
}

}  // namespace
}  // namespace cartridge
