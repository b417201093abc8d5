// Status resolution with one purge of a damaged local artifact, and the
// status computed from an availability answer.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "manager_fixture.h"

namespace cartridge {
namespace {

namespace fs = std::filesystem;

using Availability = common::Result<ModelAvailability, VantorelError>;

ModelAvailability remote_only() { return {std::nullopt, std::nullopt, false, true}; }
ModelAvailability local_at(const fs::path& dir, uint64_t size) { return {size, dir, true, true}; }

class StatusResolutionTest : public ManagerTest {
 protected:
  std::optional<DownloadStatus> stored() {
    return *manager->status_store().read_by_identity(q4.identity_key());
  }
  // The note of a purge that removes what lies at `removed` (the model's
  // folder, unless it holds another variant: then the stage alone).
  std::string purge_note(const std::string& reason, const std::filesystem::path& removed = {}) {
    return "Purging local artifact for vo:owner/model at " +
           (removed.empty() ? model_dir : removed).string() +
           " and retrying from a clean state: " + reason;
  }
};

TEST_F(StatusResolutionTest, NothingLocalResolvesWithoutPurgeOrWrite) {
  auto resolved = manager->get_download_status_for_refined_with_recovery_note(q4, token);
  ASSERT_TRUE(resolved.ok()) << resolved.error().to_string();
  EXPECT_EQ(resolved->recovery_note, std::nullopt);
  EXPECT_EQ(resolved->status.state, ModelState::NotDownloaded);
  EXPECT_EQ(resolved->status.refined, q4);
  EXPECT_EQ(resolved->status.model_spec, "vo:owner/model");
  EXPECT_TRUE(resolved->status.remote_available);
  EXPECT_FALSE(resolved->status.local_available);
  EXPECT_EQ(repo->availability_calls, 1);
  EXPECT_EQ(repo->availability_tokens.back(), token);
  EXPECT_FALSE(stored().has_value());

  repo->availability = {ModelAvailability{std::nullopt, std::nullopt, false, false}};
  auto unavailable = manager->get_download_status_for_refined(q4, token);
  ASSERT_TRUE(unavailable.ok());
  EXPECT_EQ(unavailable->state, ModelState::Unavailable);
}

TEST_F(StatusResolutionTest, IncompleteLocalFilesArePurgedOnceAndResolutionStartsAgain) {
  plant_model_dir(model_dir, q4);
  write_text(stage / "model.gguf", "partial");
  DownloadStatus row = DownloadStatus::create("vo:owner/model");
  row.refined = q4;
  row.mark_ready(model_dir, 100);
  ASSERT_TRUE(manager->status_store().write(row).ok());
  ASSERT_TRUE(manager->status_store().request_cancel_by_identity(q4.identity_key(), "x").ok());
  ASSERT_TRUE(manager->ensure_index_built().ok());
  ASSERT_EQ(manager->index().entries().size(), 1u);

  auto resolved = manager->get_download_status_for_refined_with_recovery_note(q4, token);
  ASSERT_TRUE(resolved.ok()) << resolved.error().to_string();
  EXPECT_EQ(resolved->recovery_note,
            purge_note("required local files were missing or had the wrong size"));
  EXPECT_EQ(repo->availability_calls, 2);
  EXPECT_EQ(resolved->status.state, ModelState::NotDownloaded);
  EXPECT_FALSE(fs::exists(model_dir));
  EXPECT_FALSE(fs::exists(stage));
  EXPECT_TRUE(manager->index().entries().empty());
  auto fresh = stored();
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->state, ModelState::NotDownloaded);
  EXPECT_EQ(fresh->refined, q4);
  EXPECT_EQ(fresh->local_path, std::nullopt);
  EXPECT_FALSE(manager->status_store().cancel_reason_by_identity(q4.identity_key())->has_value());
}

// All variants of a model share the published path. While one variant
// downloads, a status poll of it sees that path holding another variant (or
// an older copy) that does not pass its check; purging then would destroy the
// running download's stage.
TEST_F(StatusResolutionTest, LiveDownloadIsNeverPurged) {
  struct Case {
    const char* name;
    Availability availability;
  };
  const std::vector<Case> cases = {
      {"local files incomplete for this variant", remote_only()},
      {"local inspection failed",
       common::err(VantorelError(VantorelError::FileSystem{"cannot stat"}))},
  };
  alive.insert(4242);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root);
    plant_model_dir(model_dir, q8);
    write_text(stage / "model.gguf", "q4 partial");
    ASSERT_TRUE(write_model_spec_metadata(stage, q4).ok());
    auto row = manager->status_store().begin_download("vo:owner/model", q4);
    ASSERT_TRUE(row.ok());
    row->process_id = 4242;
    ASSERT_TRUE(manager->status_store().write(*row).ok());
    FileLock download = hold_download_lock(q4);
    repo->availability = {c.availability};

    auto resolved = manager->get_download_status_for_refined_with_recovery_note(q4, token);
    if (c.availability.ok()) {
      ASSERT_TRUE(resolved.ok()) << resolved.error().to_string();
      EXPECT_EQ(resolved->recovery_note, std::nullopt);
      EXPECT_EQ(resolved->status.state, ModelState::Downloading);
    } else {
      ASSERT_FALSE(resolved.ok());
      EXPECT_EQ(resolved.error().to_string(), c.availability.error().to_string());
    }
    EXPECT_EQ(read_text(stage / "model.gguf"), "q4 partial");
    EXPECT_TRUE(fs::exists(model_dir / "model.gguf"));
    EXPECT_EQ(stored()->state, ModelState::Downloading);
  }
}

TEST_F(StatusResolutionTest, SecondPassErrorsAreReturnedAfterThePurge) {
  struct Case {
    const char* name;
    std::deque<Availability> answers;
    std::string reason;  // of the one purge
    std::string error;
  };
  // (A resolution writes no sidecar, so its only second-pass failures are
  // those of recovery and of the availability check.)
  const std::vector<Case> cases = {
      {"availability check fails",
       {remote_only(), Availability(common::err(
                           VantorelError(VantorelError::FileSystem{"cannot read model.gguf"})))},
       "required local files were missing or had the wrong size",
       "File system error: cannot read model.gguf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root);
    plant_model_dir(model_dir, q4);
    repo->availability = c.answers;
    repo->availability_calls = 0;

    auto resolved = manager->get_download_status_for_refined_with_recovery_note(q4, token);
    ASSERT_FALSE(resolved.ok());
    EXPECT_TRUE(resolved.error().to_string().starts_with(c.error)) << resolved.error().to_string();
    EXPECT_EQ(repo->availability_calls, 2);
    EXPECT_FALSE(fs::exists(model_dir));
  }
}

TEST_F(StatusResolutionTest, FileSystemErrorOfTheCheckPurgesOnlyWhenSomethingIsLocal) {
  const Availability failing = common::err(VantorelError(VantorelError::FileSystem{"cannot stat"}));
  repo->availability = {failing};
  auto nothing_local = manager->get_download_status_for_refined_with_recovery_note(q4, token);
  ASSERT_FALSE(nothing_local.ok());
  EXPECT_EQ(nothing_local.error().to_string(), "File system error: cannot stat");
  EXPECT_EQ(repo->availability_calls, 1);

  write_text(stage / "model.gguf", "partial");
  repo->availability = {failing, remote_only()};
  auto with_stage = manager->get_download_status_for_refined_with_recovery_note(q4, token);
  ASSERT_TRUE(with_stage.ok()) << with_stage.error().to_string();
  EXPECT_EQ(with_stage->recovery_note,
            purge_note("local artifact inspection failed: File system error: cannot stat"));
  EXPECT_FALSE(fs::exists(stage));
}

// A model's folder whose record was removed cannot be vouched for: the check
// fails (the store refuses to record what it verified there), and the purge
// names the missing record, not that refusal. A failure of the check over a
// folder that has its record is named as it is.
TEST_F(StatusResolutionTest, APurgeOfAFolderWithoutItsRecordNamesTheMissingRecord) {
  struct Case {
    const char* name;
    bool record;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"record removed", false,
       "local artifact inspection failed: the folder's record .quorvex-model-spec.json is missing"},
      {"record kept", true, "local artifact inspection failed: File system error: cannot stat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root);
    plant_model_dir(model_dir, q4);
    if (!c.record) fs::remove(model_dir / kModelSpecMetadataFileName);
    write_text(model_dir / "notes.txt", "mine");
    DownloadStatus row = DownloadStatus::create("vo:owner/model");
    row.refined = q4;
    row.mark_ready(model_dir, 100);
    ASSERT_TRUE(manager->status_store().write(row).ok());
    repo->availability = {
        common::err(VantorelError(VantorelError::FileSystem{
            c.record
                ? "cannot stat"
                : "Refusing to write an integrity-verification cache for " + model_dir.string() +
                      " because no model-spec provenance sidecar exists there yet"})),
        remote_only()};

    auto resolved = manager->get_download_status_for_refined_with_recovery_note(q4, token);
    ASSERT_TRUE(resolved.ok()) << resolved.error().to_string();
    EXPECT_EQ(resolved->recovery_note, purge_note(c.reason));
    EXPECT_EQ(resolved->status.state, ModelState::NotDownloaded);
    EXPECT_FALSE(fs::exists(model_dir));
  }
}

TEST_F(StatusResolutionTest, LocalModelIsReadyWithItsModelTypeAndItsSidecarUntouched) {
  plant_model_dir(model_dir, q4);
  const std::string sidecar = read_text(model_dir / kModelSpecMetadataFileName);
  repo->availability = {local_at(model_dir, 34)};

  auto status = manager->get_download_status_for_refined(q4, token);
  ASSERT_TRUE(status.ok()) << status.error().to_string();
  EXPECT_EQ(status->state, ModelState::Ready);
  EXPECT_TRUE(status->local_available);
  EXPECT_EQ(status->local_path, model_dir);
  EXPECT_EQ(status->size_bytes, 34u);
  EXPECT_EQ(status->model_type, "llama");
  // A query writes no sidecar.
  EXPECT_EQ(read_text(model_dir / kModelSpecMetadataFileName), sidecar);
}

// The published directory holds another variant: whatever the availability
// check says of its files, it is not this variant's, so it is neither local
// nor damage to purge, and its sidecar keeps naming the variant it holds.
TEST_F(StatusResolutionTest, AnotherVariantsDirectoryIsNotLocalAndStaysUntouched) {
  plant_model_dir(model_dir, q8);
  const std::string sidecar = read_text(model_dir / kModelSpecMetadataFileName);
  repo->availability = {local_at(model_dir, 34)};

  auto status = manager->get_download_status_for_refined(q4, token);
  ASSERT_TRUE(status.ok()) << status.error().to_string();
  EXPECT_EQ(status->state, ModelState::NotDownloaded);
  EXPECT_FALSE(status->local_available);
  EXPECT_EQ(status->local_path, std::nullopt);
  EXPECT_EQ(status->size_bytes, std::nullopt);
  EXPECT_EQ(read_text(model_dir / kModelSpecMetadataFileName), sidecar);
  EXPECT_FALSE(stored().has_value());

  // A row of this variant that still claims the directory (written before the
  // other variant replaced it) is purged, but the directory stays: the note
  // names the stage, all the purge may remove.
  DownloadStatus row = DownloadStatus::create("vo:owner/model");
  row.refined = q4;
  row.mark_ready(model_dir, 100);
  ASSERT_TRUE(manager->status_store().write(row).ok());
  auto resolved = manager->get_download_status_for_refined_with_recovery_note(q4, token);
  ASSERT_TRUE(resolved.ok()) << resolved.error().to_string();
  EXPECT_EQ(resolved->recovery_note,
            purge_note("required local files were missing or had the wrong size", stage));
  EXPECT_EQ(resolved->status.state, ModelState::NotDownloaded);
  EXPECT_FALSE(resolved->status.local_available);
  EXPECT_EQ(read_text(model_dir / kModelSpecMetadataFileName), sidecar);
  EXPECT_EQ(read_text(model_dir / "model.gguf"), "GGUF-weights");
  ASSERT_TRUE(stored().has_value());
  EXPECT_EQ(stored()->state, ModelState::NotDownloaded);

  // The variant the directory holds is answered from it.
  auto held = manager->get_download_status_for_refined(q8, token);
  ASSERT_TRUE(held.ok()) << held.error().to_string();
  EXPECT_EQ(held->state, ModelState::Ready);
  EXPECT_EQ(held->local_path, model_dir);
}

TEST_F(StatusResolutionTest, IndexEntryOfTheIdentityGivesModelTypeAndPath) {
  plant_model_dir(model_dir, q4);
  write_text(model_dir / "config.json", R"({"model_type":"qwen2"})");
  // The check finds the files, but reports no path.
  repo->availability = {ModelAvailability{std::nullopt, std::nullopt, true, true}};
  auto status = manager->get_download_status_for_refined(q4, token);
  ASSERT_TRUE(status.ok()) << status.error().to_string();
  EXPECT_EQ(status->model_type, "qwen2");
  EXPECT_EQ(status->local_path, model_dir);
}

TEST(StatusFromAvailabilityTest, StateFollowsTheCheckExceptForRunningAndFailedRows) {
  const RefinedModelSpec refined =
      refined_variant("vo:owner/model?include=a.gguf", "media:enc=utf-8;gguf;model-spec");
  struct Case {
    std::optional<ModelState> stored;  // none: no row
    bool local;
    bool remote;
    ModelState expected;
    // Whether the stored row says a stopped download waits in the stage.
    bool resumable = false;
  };
  const std::vector<Case> cases = {
      {std::nullopt, false, true, ModelState::NotDownloaded},
      {std::nullopt, false, false, ModelState::Unavailable},
      {std::nullopt, true, true, ModelState::Ready},
      {ModelState::Ready, false, true, ModelState::NotDownloaded},
      {ModelState::Ready, false, false, ModelState::Unavailable},
      {ModelState::Failed, false, true, ModelState::Failed},
      {ModelState::Failed, false, true, ModelState::Failed, true},
      {ModelState::Failed, true, false, ModelState::Ready},
      {ModelState::Failed, true, false, ModelState::Ready, true},
      {ModelState::Ready, true, true, ModelState::Ready, true},
      {ModelState::Downloading, true, true, ModelState::Downloading},
      {ModelState::Downloading, false, false, ModelState::Downloading},
      {ModelState::Unavailable, false, true, ModelState::NotDownloaded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.stored ? static_cast<int>(*c.stored) : -1) << " "
                                      << c.local << c.remote << c.resumable);
    std::optional<DownloadStatus> row;
    if (c.stored) {
      row = DownloadStatus::create("old text");
      row->refined = refined;
      row->state = *c.stored;
      row->error_message = "old error";
      row->retryable_error = true;
      row->resume_available = c.resumable;
      row->process_id = 77;
      row->local_path = "/old/path";
      row->size_bytes = 9;
      row->updated_at_unix_seconds = 1234;
    }
    ModelAvailability availability{std::nullopt, std::nullopt, c.local, c.remote};
    if (c.local) {
      availability.local_path = "/cache/vo_owner_model";
      availability.size_bytes = 42;
    }
    DownloadStatus status = ModelManager::status_from_availability(refined, availability, row);
    EXPECT_EQ(status.state, c.expected);
    EXPECT_EQ(status.model_spec, "vo:owner/model?include=a.gguf");
    EXPECT_EQ(status.refined, refined);
    EXPECT_EQ(status.local_path, availability.local_path);
    EXPECT_EQ(status.size_bytes, availability.size_bytes);
    EXPECT_GT(status.updated_at_unix_seconds, 1234u);
    if (c.expected == ModelState::Ready && c.resumable) {
      // The folder answers for the variant; the stopped download that waits
      // beside it is still told, for the stage to be judged.
      EXPECT_EQ(status.resume_available, true);
      EXPECT_EQ(status.error_message, "old error");
      EXPECT_EQ(status.process_id, std::nullopt);
    } else if (c.expected == ModelState::Ready) {
      EXPECT_EQ(status.error_message, std::nullopt);
      EXPECT_EQ(status.retryable_error, false);
      EXPECT_EQ(status.resume_available, false);
      EXPECT_EQ(status.process_id, std::nullopt);
      if (row) {
        EXPECT_EQ(status.finished_at_unix_seconds, 1234u);
      }
    }
  }
}

}  // namespace
}  // namespace cartridge
