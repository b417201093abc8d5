// What the model store does with a cache it may read but not write: a full
// disk, a read-only mount, another user's files. Whatever it could not
// record, it answers from what it read, and it removes nothing for it: a
// write the cache refused is no damage of what the cache holds.
#include "support/refused_writes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "cartridge/manager/model_dirs.h"
#include "cartridge/store/file_lock.h"
#include "manager_fixture.h"
#include "support/captured_diagnostics.h"
#include "support/fill_disk.h"
#include "support/private_tmpfs.h"

namespace cartridge {
namespace {

namespace fs = std::filesystem;
using test_support::Refusal;

constexpr Refusal kRefusals[] = {Refusal::kFull, Refusal::kReadOnly, Refusal::kNotPermitted};

bool any_contains(const std::vector<std::string>& texts, const std::string& part) {
  return std::any_of(texts.begin(), texts.end(),
                     [&](const std::string& t) { return t.find(part) != std::string::npos; });
}

class RefusedWritesTest : public ManagerTest {
 protected:
  // The model's folder holds the Q4 variant, Ready; the stage holds part of
  // the Q8 variant, whose download is gone without a word, its row still
  // Downloading; both locks were taken once, so their files exist.
  void plant_held_variant_and_dead_download() {
    plant_model_dir(model_dir, q4);
    ASSERT_TRUE(write_applied_filters(model_dir, AppliedFilters{}).ok());
    DownloadStatus ready = DownloadStatus::create(q4.canonical_spec);
    ready.refined = q4;
    ready.mark_ready(model_dir, 30);
    ASSERT_TRUE(manager->status_store().write(ready).ok());

    write_text(stage / "model.gguf", "GGUF-wei");
    ASSERT_TRUE(write_model_spec_metadata(stage, q8).ok());
    DownloadStatus gone = DownloadStatus::create(q8.canonical_spec);
    gone.refined = q8;
    gone.state = ModelState::Downloading;
    gone.process_id = kDeadPid;
    gone.downloaded_bytes = 8;
    ASSERT_TRUE(manager->status_store().write(gone).ok());
    for (const fs::path& lock :
         {stage_lock_path(stage),
          manager->status_store().download_lock_path_for_identity(q8.identity_key())}) {
      ASSERT_TRUE(FileLock::try_lock(lock).ok());
    }
    // The hub finds the Q4 variant whole in the folder; the Q8 variant's
    // files are not there (the folder holds another variant).
    repo->availability_for = [this](const ModelSpec&) {
      return common::Result<ModelAvailability, VantorelError>(
          ModelAvailability{30, model_dir, true, true});
    };
  }

  static void expect_dead_download_settled(const DownloadStatus& row) {
    EXPECT_EQ(row.state, ModelState::Failed);
    EXPECT_EQ(row.error_message, std::string(kDownloadProcessExited));
    EXPECT_EQ(row.retryable_error, std::optional<bool>(true));
    EXPECT_EQ(row.resume_available, std::optional<bool>(true));
  }
};

// Status queries, the listing and the index build settle the dead download
// in memory: its variant Failed and resumable, the held variant Ready in its
// folder. Nothing is purged, the stage stays with its partial file, and a
// warning names the row that could not be written; once the cache may be
// written, the next query records it.
TEST_F(RefusedWritesTest, QueriesAnswerFromWhatTheyReadAndRemoveNothing) {
  for (Refusal refusal : kRefusals) {
    SCOPED_TRACE(test_support::refusal_name(refusal));
    std::error_code ec;
    fs::remove_all(root, ec);
    make_manager();
    std::vector<std::pair<std::string, std::string>> before;
    test_support::CapturedDiagnostics diagnostics;
    const std::string why_not = test_support::on_refused_writes(
        root, refusal,
        [&] {
          plant_held_variant_and_dead_download();
          before = files_under(root);
        },
        [&] {
          if (HasFatalFailure()) return;
          // Asked twice, as a command that resolves one variant more than
          // once (a download looks before and after taking its lock) does.
          for (int round = 0; round < 2; ++round) {
            auto q8_status = manager->get_download_status_for_refined(q8, token);
            ASSERT_TRUE(q8_status.ok()) << q8_status.error().to_string();
            expect_dead_download_settled(*q8_status);

            auto q4_status = manager->get_download_status_for_refined_with_recovery_note(q4, token);
            ASSERT_TRUE(q4_status.ok()) << q4_status.error().to_string();
            EXPECT_EQ(q4_status->status.state, ModelState::Ready);
            EXPECT_EQ(q4_status->status.local_path, std::optional<fs::path>(model_dir));
            EXPECT_FALSE(q4_status->recovery_note.has_value()) << *q4_status->recovery_note;

            auto listed = manager->list_model_statuses(token);
            ASSERT_TRUE(listed.ok()) << listed.error().to_string();
            ASSERT_EQ(listed->size(), 2u);
            for (const DownloadStatus& row : *listed) {
              EXPECT_NE(row.state, ModelState::Downloading) << row.refined.canonical_spec;
            }
          }
          // Nothing on disk changed: the row still says Downloading.
          EXPECT_EQ(files_under(root), before);
          auto on_disk = manager->status_store().read_by_identity(q8.identity_key());
          ASSERT_TRUE(on_disk.ok() && on_disk->has_value());
          EXPECT_EQ((*on_disk)->state, ModelState::Downloading);
        });
    if (!why_not.empty()) GTEST_SKIP() << why_not;

    const std::vector<std::string> warnings = diagnostics.warnings();
    EXPECT_TRUE(any_contains(
        warnings, "Cannot write the download status of " + q8.canonical_spec + " at " +
                      manager->status_store().status_path_for_identity(q8.identity_key()).string()))
        << ::testing::PrintToString(warnings);
    EXPECT_TRUE(any_contains(warnings, std::strerror(test_support::refusal_errno(refusal))))
        << ::testing::PrintToString(warnings);
    EXPECT_FALSE(any_contains(warnings, "Purging local artifact"))
        << ::testing::PrintToString(warnings);
    EXPECT_FALSE(any_contains(warnings, "degrading")) << ::testing::PrintToString(warnings);
    EXPECT_FALSE(any_contains(diagnostics.texts(DiagnosticLevel::kError), "not readable"));
    // Each row it could not write is told once per command.
    EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                            [](const std::string& w) {
                              return w.find("Cannot write the download status") !=
                                     std::string::npos;
                            }),
              1)
        << ::testing::PrintToString(warnings);

    if (refusal == Refusal::kFull) continue;  // the memory file system is gone
    // With the cache writable again, the next query records what the
    // refused one only said.
    EXPECT_EQ(files_under(root), before);
    auto recorded = manager->get_download_status_for_refined(q8, token);
    ASSERT_TRUE(recorded.ok()) << recorded.error().to_string();
    auto on_disk = manager->status_store().read_by_identity(q8.identity_key());
    ASSERT_TRUE(on_disk.ok() && on_disk->has_value());
    expect_dead_download_settled(**on_disk);
    EXPECT_EQ(read_text(stage / "model.gguf"), "GGUF-wei");
  }
}

// With the hub out of reach the listing degrades every row, and the dead
// download's starts from the row as the listing settled it, though the cache
// would not take it: Failed, resumable with the bytes its stage keeps, and
// no process id. The held variant stays Ready in its folder.
TEST_F(RefusedWritesTest, OfflineTheListingDegradesFromTheRowsItSettled) {
  for (Refusal refusal : kRefusals) {
    SCOPED_TRACE(test_support::refusal_name(refusal));
    std::error_code ec;
    fs::remove_all(root, ec);
    make_manager();
    const std::string why_not = test_support::on_refused_writes(
        root, refusal,
        [&] {
          plant_held_variant_and_dead_download();
          repo->availability_for = [](const ModelSpec&) {
            return common::Result<ModelAvailability, VantorelError>(
                common::err(VantorelError(VantorelError::Network{"hub down"})));
          };
        },
        [&] {
          if (HasFatalFailure()) return;
          auto listed = manager->list_model_statuses(token);
          ASSERT_TRUE(listed.ok()) << listed.error().to_string();
          ASSERT_EQ(listed->size(), 2u);
          for (const DownloadStatus& row : *listed) {
            SCOPED_TRACE(row.refined.canonical_spec);
            EXPECT_EQ(row.remote_available, false);
            EXPECT_EQ(row.error_message, std::optional<std::string>("Network error: hub down"));
            if (row.identity_key() == q4.identity_key()) {
              EXPECT_EQ(row.state, ModelState::Ready);
              continue;
            }
            EXPECT_EQ(row.state, ModelState::Failed);
            EXPECT_EQ(row.retryable_error, std::optional<bool>(true));
            EXPECT_EQ(row.resume_available, std::optional<bool>(true));
            EXPECT_EQ(row.process_id, std::nullopt);
            EXPECT_EQ(row.downloaded_bytes, 8u);
          }
          auto on_disk = manager->status_store().read_by_identity(q8.identity_key());
          ASSERT_TRUE(on_disk.ok() && on_disk->has_value());
          EXPECT_EQ((*on_disk)->state, ModelState::Downloading);
        });
    if (!why_not.empty()) GTEST_SKIP() << why_not;
  }
}

// Rows whose settling rewrites only their flags (a Ready row that still says
// it may be resumed, a failed row whose stage is gone) answer as settled
// when the cache refuses the rewrite, and keep every file.
TEST_F(RefusedWritesTest, RowFlagsTheCacheWillNotTakeStandInMemory) {
  for (Refusal refusal : kRefusals) {
    SCOPED_TRACE(test_support::refusal_name(refusal));
    std::error_code ec;
    fs::remove_all(root, ec);
    make_manager();
    const auto spec = ModelSpec::from_string("vo:owner/model");
    ASSERT_TRUE(spec.ok());
    const std::string why_not = test_support::on_refused_writes(
        root, refusal,
        [&] {
          plant_model_dir(model_dir, q4);
          DownloadStatus ready = DownloadStatus::create(q4.canonical_spec);
          ready.refined = q4;
          ready.mark_ready(model_dir, 30);
          ready.retryable_error = true;
          ready.resume_available = true;
          ASSERT_TRUE(manager->status_store().write(ready).ok());
          DownloadStatus failed = DownloadStatus::create(q8.canonical_spec);
          failed.refined = q8;
          failed.mark_failed("Network error: reset", true, true);
          ASSERT_TRUE(manager->status_store().write(failed).ok());
        },
        [&] {
          if (HasFatalFailure()) return;
          auto q4_row = manager->recover_status_for_refined(root, *spec, q4);
          ASSERT_TRUE(q4_row.ok()) << q4_row.error().to_string();
          ASSERT_TRUE(q4_row->has_value());
          EXPECT_EQ((*q4_row)->state, ModelState::Ready);
          EXPECT_EQ((*q4_row)->retryable_error, std::optional<bool>(false));
          EXPECT_EQ((*q4_row)->resume_available, std::optional<bool>(false));

          auto q8_row = manager->recover_status_for_refined(root, *spec, q8);
          ASSERT_TRUE(q8_row.ok()) << q8_row.error().to_string();
          ASSERT_TRUE(q8_row->has_value());
          EXPECT_EQ((*q8_row)->state, ModelState::Failed);
          EXPECT_EQ((*q8_row)->resume_available, std::optional<bool>(false));
          EXPECT_EQ(read_text(model_dir / "model.gguf"), "GGUF-weights");
        });
    if (!why_not.empty()) GTEST_SKIP() << why_not;
  }
}

// The staging sweep keeps the stage of a dead download whose row it could
// not write, and says so as a row it could not write, not one it could not
// read; stages it should remove but may not stay, and the sweep goes on.
TEST_F(RefusedWritesTest, TheSweepKeepsTheStageOfARowItCouldNotWrite) {
  const RefinedModelSpec other =
      refined_variant("vo:owner/other", "media:enc=utf-8;gguf;q4;model-spec");
  const fs::path other_stage = stage_root / "vo_owner_other";
  for (Refusal refusal : kRefusals) {
    SCOPED_TRACE(test_support::refusal_name(refusal));
    std::error_code ec;
    fs::remove_all(root, ec);
    make_manager();
    test_support::CapturedDiagnostics diagnostics;
    bool row_written = false;
    const std::string why_not = test_support::on_refused_writes(
        root, refusal,
        [&] {
          plant_held_variant_and_dead_download();
          // A stage whose row says it was published: stale, but the cache
          // will not let it go.
          write_text(other_stage / "model.gguf", "stale");
          ASSERT_TRUE(write_model_spec_metadata(other_stage, other).ok());
          DownloadStatus ready = DownloadStatus::create(other.canonical_spec);
          ready.refined = other;
          ready.state = ModelState::Ready;
          ASSERT_TRUE(manager->status_store().write(ready).ok());
        },
        [&] {
          if (HasFatalFailure()) return;
          auto built = manager->ensure_index_built();
          ASSERT_TRUE(built.ok()) << built.error().to_string();
          EXPECT_EQ(read_text(stage / "model.gguf"), "GGUF-wei");
          // On a full disk the stale stage's removal may come first and give
          // the row room.
          auto on_disk = manager->status_store().read_by_identity(q8.identity_key());
          ASSERT_TRUE(on_disk.ok() && on_disk->has_value());
          row_written = (*on_disk)->state != ModelState::Downloading;
          if (refusal != Refusal::kFull) {
            EXPECT_EQ(read_text(other_stage / "model.gguf"), "stale");
          }
        });
    if (!why_not.empty()) GTEST_SKIP() << why_not;
    const auto errors = diagnostics.texts(DiagnosticLevel::kError);
    EXPECT_FALSE(any_contains(errors, "not readable")) << ::testing::PrintToString(errors);
    EXPECT_EQ(any_contains(diagnostics.warnings(),
                           "Cannot write the download status of " + q8.canonical_spec),
              !row_written)
        << ::testing::PrintToString(diagnostics.warnings());
    if (refusal != Refusal::kFull) {
      EXPECT_FALSE(row_written);
    }
  }
}

// A disk that fills just as a download publishes (another program writing
// beside it) refuses the records the download writes after its rename: the
// folder's record of its file selection and its Ready row. The model is
// published all the same: the download succeeds, with a warning naming each
// record, and a query answers it Ready with every byte. Once there is room,
// the next download's cache answer records both.
TEST_F(RefusedWritesTest, ADownloadThatPublishedSucceedsWhatTheCacheWillNotTakeAfterIt) {
  uint64_t model_bytes = 0;
  for (const auto& [name, content] : repo->files) model_bytes += content.size();
  const fs::path filler = root / ".filler";
  fs::create_directories(root);
  test_support::CapturedDiagnostics diagnostics;
  const std::string why_not =
      test_support::on_private_tmpfs(root, 4 << 20, [&](test_support::PrivateTmpfs& disk) {
        make_manager();
        rename = [&](const fs::path& from, const fs::path& to) {
          const std::error_code renamed = rename_entry(from, to);
          EXPECT_EQ(test_support::fill_disk(filler, 8 << 20), "");
          return renamed;
        };
        auto outcome = manager->download_model_with_callback("vo:owner/model", q4, pattern, out,
                                                             nullptr, token);
        ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
        EXPECT_EQ(outcome->path, model_dir);
        EXPECT_EQ(outcome->applied, repo->applied_for_call(0));
        ASSERT_EQ(disk.available_bytes(), 0u);
        auto sidecar = read_model_spec_metadata(model_dir);
        ASSERT_TRUE(sidecar.ok() && sidecar->has_value());
        EXPECT_EQ((*sidecar)->refined.identity_key(), q4.identity_key());
        EXPECT_FALSE((*sidecar)->applied.has_value());
        EXPECT_EQ(read_text(model_dir / "model.gguf"), "GGUF-weights");
        EXPECT_EQ(manager->index().entries().size(), 1u);

        make_manager();
        repo->availability = {ModelAvailability{model_bytes, model_dir, true, true}};
        auto status = manager->get_download_status_for_refined(q4, token);
        ASSERT_TRUE(status.ok()) << status.error().to_string();
        EXPECT_EQ(status->state, ModelState::Ready);
        EXPECT_EQ(status->downloaded_bytes, model_bytes);
        EXPECT_EQ(status->total_bytes, std::optional<uint64_t>(model_bytes));

        fs::remove(filler);
        auto recorded = manager->persist_applied_filters("vo:owner/model", q4, outcome->applied);
        ASSERT_TRUE(recorded.ok()) << recorded.error().to_string();
        EXPECT_TRUE(*recorded);
        ASSERT_TRUE(manager->record_download_ready(q4, model_dir).ok());
        sidecar = read_model_spec_metadata(model_dir);
        ASSERT_TRUE(sidecar.ok() && sidecar->has_value());
        EXPECT_EQ((*sidecar)->applied, std::optional<AppliedFilters>(outcome->applied));
        auto row = manager->status_store().read_by_identity(q4.identity_key());
        ASSERT_TRUE(row.ok() && row->has_value());
        EXPECT_EQ((*row)->state, ModelState::Ready);
        EXPECT_EQ((*row)->downloaded_bytes, model_bytes);
        EXPECT_EQ((*row)->total_bytes, std::optional<uint64_t>(model_bytes));
      });
  if (!why_not.empty()) GTEST_SKIP() << why_not;
  const std::vector<std::string> warnings = diagnostics.warnings();
  EXPECT_TRUE(any_contains(
      warnings, "Cannot write the file selection of vo:owner/model in " + model_dir.string() +
                    ": File system error: Failed to write applied-filter set " +
                    (model_dir / kModelSpecMetadataFileName).string()))
      << ::testing::PrintToString(warnings);
  EXPECT_TRUE(any_contains(warnings, "the model is published all the same"))
      << ::testing::PrintToString(warnings);
  EXPECT_TRUE(any_contains(warnings, "Cannot write the download status of " + q4.canonical_spec))
      << ::testing::PrintToString(warnings);
}

// A purge removes only what it names: when the folder holds another variant
// and only the stage goes, the note names the stage.
TEST_F(RefusedWritesTest, APurgeOfTheStageAloneNamesTheStage) {
  plant_model_dir(model_dir, q4);
  write_text(stage / "model.gguf", "partial");
  ASSERT_TRUE(write_model_spec_metadata(stage, q8).ok());
  const auto spec = ModelSpec::from_string("vo:owner/model");
  ASSERT_TRUE(spec.ok());
  auto note = manager->purge_local_artifact_for_refined(root, *spec, q8, "test");
  ASSERT_TRUE(note.ok()) << note.error().to_string();
  ASSERT_TRUE(note->has_value());
  EXPECT_EQ(**note, "Purging local artifact for " + q8.canonical_spec + " at " + stage.string() +
                        " and retrying from a clean state: test");
  EXPECT_FALSE(fs::exists(stage));
  EXPECT_EQ(read_text(model_dir / "model.gguf"), "GGUF-weights");

  write_text(stage / "model.gguf", "partial");
  ASSERT_TRUE(write_model_spec_metadata(stage, q4).ok());
  note = manager->purge_local_artifact_for_refined(root, *spec, q4, "test");
  ASSERT_TRUE(note.ok()) << note.error().to_string();
  ASSERT_TRUE(note->has_value());
  EXPECT_EQ(**note, "Purging local artifact for " + q4.canonical_spec + " at " +
                        model_dir.string() + " and retrying from a clean state: test");
  EXPECT_FALSE(fs::exists(model_dir));
}

}  // namespace
}  // namespace cartridge
