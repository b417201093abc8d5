// The byte figures of status rows, on every road that settles one: a Ready
// row counts the bytes of its variant's files in the folder, downloaded and
// total alike, whatever a transfer last counted; the row of a variant the
// cache does not hold counts what the variant's stage keeps.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cartridge/manager/model_dirs.h"
#include "cartridge/store/file_lock.h"
#include "manager_fixture.h"

namespace cartridge {
namespace {

namespace fs = std::filesystem;

using Availability = common::Result<ModelAvailability, VantorelError>;

class RowFiguresTest : public ManagerTest {
 protected:
  // What the folder holds of the variant: the remote model's files.
  uint64_t model_bytes() const {
    uint64_t bytes = 0;
    for (const auto& [name, content] : repo->files) bytes += content.size();
    return bytes;
  }

  std::optional<DownloadStatus> stored(const RefinedModelSpec& refined) const {
    return *manager->status_store().read_by_identity(refined.identity_key());
  }

  // Stores a row of `refined` in `state` with the counters a transfer left.
  void store_row(const RefinedModelSpec& refined, ModelState state, uint64_t downloaded,
                 std::optional<uint64_t> total) {
    DownloadStatus row = DownloadStatus::create(refined.canonical_spec);
    row.refined = refined;
    if (state == ModelState::Ready) row.mark_ready(model_dir, 100);
    if (state == ModelState::Failed) {
      row.mark_failed(std::string(kDownloadProcessExited), true, false);
    }
    row.state = state;
    if (state == ModelState::Downloading) row.process_id = kDeadPid;
    row.downloaded_bytes = downloaded;
    row.total_bytes = total;
    ASSERT_TRUE(manager->status_store().write(row).ok());
  }

  // The model's folder holds `refined` with the file selection recorded.
  void publish(const RefinedModelSpec& refined) {
    plant_model_dir(model_dir, refined);
    ASSERT_TRUE(write_applied_filters(model_dir, repo->applied_for_call(0)).ok());
  }

  // The listed row of `refined`.
  static std::optional<DownloadStatus> listed(const std::vector<DownloadStatus>& rows,
                                              const RefinedModelSpec& refined) {
    for (const DownloadStatus& row : rows) {
      if (row.identity_key() == refined.identity_key()) return row;
    }
    return std::nullopt;
  }
};

// However a variant became Ready, its row says every byte of its files in the
// folder, downloaded and total, and so progress 1: after its own download
// (whose reports count each file alone and never the total), over the row of
// a download that died once it had published (Failed, with nothing staged),
// over a row a block short, and over a row that could not be read.
TEST_F(RowFiguresTest, EveryRoadToReadyCountsTheVariantsFilesInItsFolder) {
  struct Case {
    const char* name;
    std::function<void()> before;
    // The row the road answers (or, for the roads that answer none, stores).
    std::function<std::optional<DownloadStatus>()> road;
  };
  const auto status_of = [&]() -> std::optional<DownloadStatus> {
    auto status = manager->get_download_status_for_refined(q4, token);
    EXPECT_TRUE(status.ok()) << status.error().to_string();
    return status.ok() ? std::optional<DownloadStatus>(*status) : std::nullopt;
  };
  const auto listed_row = [&]() -> std::optional<DownloadStatus> {
    auto rows = manager->list_model_statuses(std::nullopt);
    EXPECT_TRUE(rows.ok()) << rows.error().to_string();
    return rows.ok() ? listed(*rows, q4) : std::nullopt;
  };
  const auto found_local = [&] {
    repo->availability = {ModelAvailability{model_bytes(), model_dir, true, true}};
  };
  const std::vector<Case> cases = {
      {"its own download", [] {},
       [&] {
         auto outcome = manager->download_model_with_callback("vo:owner/model", q4, pattern, out,
                                                              nullptr, token);
         EXPECT_TRUE(outcome.ok()) << outcome.error().to_string();
         return stored(q4);
       }},
      {"the cache answer over the row of a download gone after publishing",
       [&] {
         publish(q4);
         store_row(q4, ModelState::Failed, 0, model_bytes());
       },
       [&] {
         EXPECT_TRUE(manager->record_download_ready(q4, model_dir).ok());
         return stored(q4);
       }},
      {"a row rebuilt from the folder",
       [&] {
         publish(q4);
         write_text(manager->status_store().status_path_for_identity(q4.identity_key()), "{");
         repo->local_answer = LocalAvailability::Yes;
       },
       [&] {
         EXPECT_TRUE(manager->replace_damaged_row(q4).ok());
         return stored(q4);
       }},
      {"a status of the row of a download gone after publishing",
       [&] {
         publish(q4);
         store_row(q4, ModelState::Downloading, model_bytes(), model_bytes());
         found_local();
       },
       status_of},
      {"a status of a row a block short",
       [&] {
         publish(q4);
         store_row(q4, ModelState::Ready, model_bytes() - 4, model_bytes());
         found_local();
       },
       status_of},
      {"a listing of the row of a download gone after publishing",
       [&] {
         publish(q4);
         store_row(q4, ModelState::Downloading, model_bytes(), model_bytes());
         found_local();
       },
       listed_row},
      {"a listing without the hub of a row a block short",
       [&] {
         publish(q4);
         store_row(q4, ModelState::Ready, model_bytes() - 4, model_bytes());
         repo->availability = {Availability(common::err(VantorelError::Network{"hub down"}))};
         repo->local_answer = LocalAvailability::Yes;
       },
       listed_row},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root);
    make_manager();
    c.before();
    if (HasFatalFailure()) return;
    const std::optional<DownloadStatus> row = c.road();
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->state, ModelState::Ready);
    EXPECT_EQ(row->downloaded_bytes, model_bytes());
    EXPECT_EQ(row->total_bytes, std::optional<uint64_t>(model_bytes()));
    EXPECT_DOUBLE_EQ(row->progress(), 1.0);
  }
}

// The row the download writes keeps the folder's size, its record included,
// in size_bytes: only the byte counters changed.
TEST_F(RowFiguresTest, TheReadyRowOfADownloadKeepsTheFoldersSize) {
  auto outcome =
      manager->download_model_with_callback("vo:owner/model", q4, pattern, out, nullptr, token);
  ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
  const std::optional<DownloadStatus> row = stored(q4);
  ASSERT_TRUE(row.has_value());
  auto size = calculate_directory_size(model_dir);
  ASSERT_TRUE(size.ok());
  EXPECT_EQ(row->size_bytes, std::optional<uint64_t>(size->first));
  EXPECT_GT(size->first, model_bytes());
  auto published = published_size(model_dir);
  ASSERT_TRUE(published.ok());
  EXPECT_EQ(published->bytes, size->first);
  EXPECT_EQ(published->model_bytes, model_bytes());
}

// A variant the cache does not hold says what its stage keeps: nothing once
// another variant's download has replaced it in the folder (in its stored
// row, its status and its listed row), nothing for a row that still claims
// the bytes it once had, and the partial file a stage it cannot remove keeps.
TEST_F(RowFiguresTest, ARowOfAVariantNotHeldCountsWhatItsStageKeeps) {
  const auto download = [&](const RefinedModelSpec& refined) {
    auto outcome = manager->download_model_with_callback("vo:owner/model", refined, pattern, out,
                                                         nullptr, token);
    ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
  };
  struct Case {
    const char* name;
    std::function<void()> before;
    ModelState state;
    uint64_t kept;
  };
  std::optional<FileLock> stage_busy;
  // The folder, when it holds a variant, is found whole (for the variant it
  // holds).
  const ModelAvailability found_local{model_bytes(), model_dir, true, true};
  const std::vector<Case> cases = {
      {"replaced by another variant's download",
       [&] {
         download(q4);
         download(q8);
         if (HasFatalFailure()) return;
         repo->availability = {found_local};
         const std::optional<DownloadStatus> row = stored(q4);
         ASSERT_TRUE(row.has_value());
         EXPECT_EQ(row->state, ModelState::NotDownloaded);
         EXPECT_EQ(row->downloaded_bytes, 0u);
         EXPECT_DOUBLE_EQ(row->progress(), 0.0);
       },
       ModelState::NotDownloaded, 0},
      {"a stored row claiming the bytes of a replaced variant",
       [&] {
         publish(q8);
         store_row(q4, ModelState::NotDownloaded, model_bytes(), model_bytes());
         repo->availability = {found_local};
       },
       ModelState::NotDownloaded, 0},
      {"a stored row claiming the bytes of a variant the hub does not serve",
       [&] {
         store_row(q4, ModelState::Unavailable, model_bytes(), model_bytes());
         repo->availability = {ModelAvailability{std::nullopt, std::nullopt, false, false}};
       },
       ModelState::Unavailable, 0},
      {"a stage kept while a download of the model holds it",
       [&] {
         store_row(q4, ModelState::NotDownloaded, model_bytes(), model_bytes());
         write_text(stage / "model.gguf", "GGUF-w");
         ASSERT_TRUE(write_model_spec_metadata(stage, q4).ok());
         auto lock = FileLock::try_lock(stage_lock_path(stage));
         ASSERT_TRUE(lock.ok() && lock->has_value());
         stage_busy = std::move(**lock);
       },
       ModelState::NotDownloaded, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stage_busy.reset();
    fs::remove_all(root);
    make_manager();
    c.before();
    if (HasFatalFailure()) return;
    auto status = manager->get_download_status_for_refined(q4, token);
    ASSERT_TRUE(status.ok()) << status.error().to_string();
    EXPECT_EQ(status->state, c.state);
    EXPECT_EQ(status->downloaded_bytes, c.kept);
    EXPECT_DOUBLE_EQ(status->progress(),
                     static_cast<double>(c.kept) / static_cast<double>(model_bytes()));
    auto rows = manager->list_model_statuses(std::nullopt);
    ASSERT_TRUE(rows.ok()) << rows.error().to_string();
    const std::optional<DownloadStatus> row = listed(*rows, q4);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->state, c.state);
    EXPECT_EQ(row->downloaded_bytes, c.kept);
  }
  stage_busy.reset();
}

// The folder holds the variant as one file selection made it (one file of
// two), and beside it waits the stage of a stopped download of the plain
// spec, which adds the other file: its status says Ready (the folder answers
// for the variant), resumable, with what the stage keeps of the total the
// download knew, whatever a cached answer of the held spec did meanwhile;
// the listing names it. The held spec, whose selection the folder holds
// whole, has nothing to resume: Ready with the folder's bytes.
TEST_F(RowFiguresTest, AStoppedAdditionBesideTheFolderCountsWhatItsStageKeeps) {
  const RefinedModelSpec held =
      refined_variant("vo:owner/model?include=model.gguf", "media:enc=utf-8;gguf;q4;model-spec");
  ASSERT_EQ(held.identity_key(), q4.identity_key());
  publish(held);
  const uint64_t folder_bytes = model_bytes();
  // The stage: the folder's files linked, and part of the file it adds.
  fs::create_directories(stage);
  for (const auto& [name, content] : repo->files) {
    fs::create_directories((stage / name).parent_path());
    fs::create_hard_link(model_dir / name, stage / name);
  }
  write_text(stage / "extra.gguf", "GGUF-partial");
  ASSERT_TRUE(write_model_spec_metadata(stage, q4).ok());
  const uint64_t kept = folder_bytes + std::string("GGUF-partial").size();
  const uint64_t total = kept + 100;
  store_row(q4, ModelState::Failed, kept, total);
  repo->availability = {ModelAvailability{folder_bytes, model_dir, true, true}};

  // A download of the held spec answered from the cache.
  ASSERT_TRUE(manager->record_download_ready(held, model_dir).ok());
  EXPECT_TRUE(fs::exists(stage / "extra.gguf"));

  auto status = manager->get_download_status_for_refined(q4, token);
  ASSERT_TRUE(status.ok()) << status.error().to_string();
  EXPECT_EQ(status->state, ModelState::Ready);
  EXPECT_EQ(status->resume_available, true);
  EXPECT_EQ(status->downloaded_bytes, kept);
  EXPECT_EQ(status->total_bytes, total);
  EXPECT_EQ(status->error_message, std::string(kDownloadProcessExited));

  auto rows = manager->list_model_statuses(std::nullopt);
  ASSERT_TRUE(rows.ok()) << rows.error().to_string();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().model_spec, q4.canonical_spec);
  EXPECT_EQ(rows->front().resume_available, true);
  EXPECT_EQ(rows->front().downloaded_bytes, kept);

  auto of_held = manager->get_download_status_for_refined(held, token);
  ASSERT_TRUE(of_held.ok()) << of_held.error().to_string();
  EXPECT_EQ(of_held->state, ModelState::Ready);
  EXPECT_EQ(of_held->resume_available, false);
  EXPECT_EQ(of_held->error_message, std::nullopt);
  EXPECT_EQ(of_held->downloaded_bytes, folder_bytes);
  EXPECT_TRUE(fs::exists(stage / "extra.gguf")) << "a query removed the waiting stage";
}

// A download's row counts from its first moment, before the transfer reports
// a byte, what the variant's stage keeps, of the total the variant's earlier
// row knew, or else of the total its selection lists: a resume starts where
// the stopped download's row left off, and a download that stops before its
// first new byte leaves a Failed row with those figures. What is not the
// variant's counts nothing: a stage of another variant, and a total below
// what the stage keeps. Where the selection cannot be read either, the total
// is not known yet.
TEST_F(RowFiguresTest, ADownloadsRowStartsFromWhatItsStageKeepsOfTheKnownTotal) {
  const std::string config = repo->files.at("config.json");
  struct Case {
    const char* name;
    std::function<void()> before;
    uint64_t kept;
    std::optional<uint64_t> total;
    bool selection_unread = false;
  };
  // The stage of `refined`, holding the config and the start of the weights.
  const auto stage_of = [&](const RefinedModelSpec& refined) {
    write_text(stage / "config.json", config);
    write_text(stage / "model.gguf", "GGUF-w");
    ASSERT_TRUE(write_model_spec_metadata(stage, refined).ok());
  };
  const uint64_t partial = config.size() + 6;
  const std::vector<Case> cases = {
      {"a resume of a download that stopped",
       [&] {
         stage_of(q4);
         store_row(q4, ModelState::Failed, partial, model_bytes());
       },
       partial, model_bytes()},
      {"a resume of a download killed before it learnt the total",
       [&] {
         stage_of(q4);
         store_row(q4, ModelState::Failed, partial, std::nullopt);
       },
       partial, model_bytes()},
      {"a first download", [] {}, 0, model_bytes()},
      {"a first download whose selection cannot be read yet", [] {}, 0, std::nullopt,
       /*selection_unread=*/true},
      {"a download over a stage of another variant",
       [&] {
         stage_of(q8);
         store_row(q4, ModelState::Failed, 0, model_bytes());
       },
       0, model_bytes()},
      {"a resume whose earlier total is below what the stage keeps",
       [&] {
         stage_of(q4);
         store_row(q4, ModelState::Failed, partial, partial - 1);
       },
       partial, model_bytes()},
  };
  const auto expect_figures = [](const std::optional<DownloadStatus>& row, const Case& c) {
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->downloaded_bytes, c.kept);
    EXPECT_EQ(row->total_bytes, c.total);
    const double progress =
        c.total ? static_cast<double>(c.kept) / static_cast<double>(*c.total) : 0.0;
    EXPECT_DOUBLE_EQ(row->progress(), progress);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool stopped : {false, true}) {
      SCOPED_TRACE(stopped ? "stopped before its first byte" : "at its first moment");
      fs::remove_all(root);
      make_manager();
      c.before();
      if (HasFatalFailure()) return;
      if (c.selection_unread) {
        repo->resolve_failure = VantorelError(VantorelError::Network{"connection reset"});
      }
      std::optional<DownloadStatus> first;
      repo->before_download = [&](int call) {
        if (call == 0) first = stored(q4);
      };
      if (stopped) {
        repo->start_failures = {VantorelError(VantorelError::Network{"connection reset"})};
      }
      auto outcome =
          manager->download_model_with_callback("vo:owner/model", q4, pattern, out, nullptr, token);
      if (!stopped) {
        ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
        ASSERT_TRUE(first.has_value());
        EXPECT_EQ(first->state, ModelState::Downloading);
        expect_figures(first, c);
        continue;
      }
      ASSERT_FALSE(outcome.ok());
      const std::optional<DownloadStatus> failed = stored(q4);
      ASSERT_TRUE(failed.has_value());
      EXPECT_EQ(failed->state, ModelState::Failed);
      expect_figures(failed, c);
      auto status = manager->get_download_status_for_refined(q4, token);
      ASSERT_TRUE(status.ok()) << status.error().to_string();
      EXPECT_EQ(status->state, ModelState::Failed);
      expect_figures(*status, c);
    }
  }
}

// A download that adds to the folder of its variant, held under another file
// selection, counts its own selection alone, from its first row to the row
// it leaves when stopped: its own total (not the held selection's), and of
// the folder's files only those it selects, which its stage takes in (the
// folder's file it leaves out is not linked into the stage, nor counted).
// While it waits, the listing shows the folder as held, with the hub or
// without it, under the spec that resumes the download, with its figures.
TEST_F(RowFiguresTest, ADownloadAddingToAHeldFolderCountsItsOwnSelection) {
  const RefinedModelSpec held =
      refined_variant("vo:owner/model?include=held.bin", "media:enc=utf-8;gguf;q4;model-spec");
  ASSERT_EQ(held.identity_key(), q4.identity_key());
  const std::string config = repo->files.at("config.json");
  const std::string held_file(1000, 'h');
  write_text(model_dir / "config.json", config);
  write_text(model_dir / "held.bin", held_file);
  ASSERT_TRUE(write_model_spec_metadata(model_dir, held).ok());
  ASSERT_TRUE(write_verified_map(model_dir, {{"config.json", {config.size(), 1, std::nullopt}},
                                             {"held.bin", {held_file.size(), 1, std::nullopt}}})
                  .ok());
  AppliedFilters held_applied;
  held_applied.include = {"held.bin"};
  held_applied.effective_files = {"config.json", "held.bin"};
  held_applied.effective_file_sizes = {config.size(), held_file.size()};
  held_applied.effective_file_sha256s = {std::nullopt, std::nullopt};
  held_applied.effective_bytes = config.size() + held_file.size();
  ASSERT_TRUE(write_applied_filters(model_dir, held_applied).ok());
  const uint64_t folder_bytes = config.size() + held_file.size();
  store_row(held, ModelState::Ready, folder_bytes, folder_bytes);
  bool hub_away = false;
  repo->availability_for = [&](const ModelSpec& spec) -> Availability {
    if (hub_away) return common::err(VantorelError(VantorelError::Network{"connection refused"}));
    // The folder holds the held selection, not the plain spec's.
    if (spec.to_string().find("include=held.bin") != std::string::npos) {
      return ModelAvailability{folder_bytes, model_dir, true, true};
    }
    return ModelAvailability{std::nullopt, std::nullopt, false, true};
  };
  repo->local_answer = LocalAvailability::Yes;

  // Stopped before its first byte: its stage holds the link of the one
  // file of the folder that it selects.
  repo->start_failures = {VantorelError(VantorelError::Network{"connection reset"})};
  auto stopped =
      manager->download_model_with_callback("vo:owner/model", q4, pattern, out, nullptr, token);
  ASSERT_FALSE(stopped.ok());
  EXPECT_FALSE(fs::exists(stage / "held.bin")) << "the stage took in a file it leaves out";
  std::optional<DownloadStatus> failed = stored(q4);
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->state, ModelState::Failed);
  EXPECT_EQ(failed->downloaded_bytes, config.size());
  EXPECT_EQ(failed->total_bytes, model_bytes());

  // Resumed, its first row goes on from there, of its own total; stopped
  // once it has fetched the weights (its transfer failed after writing
  // them), the stage adds to the folder, and waits.
  std::optional<DownloadStatus> first;
  repo->before_download = [&](int call) {
    if (call == 1) first = stored(q4);
  };
  repo->download_failures = {std::nullopt,
                             VantorelError(VantorelError::Network{"connection reset"})};
  auto added =
      manager->download_model_with_callback("vo:owner/model", q4, pattern, out, nullptr, token);
  ASSERT_FALSE(added.ok());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->state, ModelState::Downloading);
  EXPECT_EQ(first->downloaded_bytes, config.size());
  EXPECT_EQ(first->total_bytes, model_bytes());
  failed = stored(q4);
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->downloaded_bytes, model_bytes());
  EXPECT_EQ(failed->total_bytes, model_bytes());
  ASSERT_TRUE(fs::exists(stage / "model.gguf"));

  for (const bool away : {false, true}) {
    SCOPED_TRACE(away ? "the hub away" : "the hub up");
    hub_away = away;
    auto rows = manager->list_model_statuses(std::nullopt);
    ASSERT_TRUE(rows.ok()) << rows.error().to_string();
    ASSERT_EQ(rows->size(), 1u);
    const DownloadStatus& row = rows->front();
    EXPECT_EQ(row.model_spec, q4.canonical_spec);
    EXPECT_EQ(row.state, ModelState::Ready);
    EXPECT_TRUE(row.local_available);
    EXPECT_EQ(row.local_path, model_dir);
    EXPECT_EQ(row.resume_available, true);
    EXPECT_EQ(row.downloaded_bytes, model_bytes());
    EXPECT_EQ(row.total_bytes, model_bytes());
  }
  hub_away = false;
  auto of_held = manager->get_download_status_for_refined(held, token);
  ASSERT_TRUE(of_held.ok()) << of_held.error().to_string();
  EXPECT_EQ(of_held->state, ModelState::Ready);
  EXPECT_EQ(of_held->resume_available, false);
  EXPECT_EQ(of_held->downloaded_bytes, folder_bytes);
  EXPECT_TRUE(fs::exists(stage / "model.gguf")) << "a query removed the waiting stage";
}

// Without the hub, a listed row of a variant another variant's download
// replaced in the folder says it holds nothing, as with the hub.
TEST_F(RowFiguresTest, AListingWithoutTheHubCountsNothingOfAReplacedVariant) {
  publish(q8);
  store_row(q4, ModelState::Ready, model_bytes(), model_bytes());
  repo->availability = {Availability(common::err(VantorelError::Network{"hub down"}))};
  auto rows = manager->list_model_statuses(std::nullopt);
  ASSERT_TRUE(rows.ok()) << rows.error().to_string();
  const std::optional<DownloadStatus> row = listed(*rows, q4);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->state, ModelState::NotDownloaded);
  EXPECT_EQ(row->downloaded_bytes, 0u);
  EXPECT_DOUBLE_EQ(row->progress(), 0.0);
}

}  // namespace
}  // namespace cartridge
