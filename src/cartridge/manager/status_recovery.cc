// Recovery of one identity's status row and stage after its downloader died
// or finished.
#include "cartridge/base/diagnostics.h"
#include "cartridge/manager/model_dirs.h"
#include "cartridge/manager/model_manager.h"
#include "cartridge/store/model_metadata.h"

namespace cartridge {

namespace fs = std::filesystem;

bool ModelManager::stage_held_by_other_variant(const fs::path& stage,
                                               const RefinedModelSpec& refined) const {
  auto meta = read_model_spec_metadata(stage);
  if (!meta.ok()) return meta.error().is_read_refused();
  if (!meta->has_value()) return false;
  return (*meta)->refined.identity_key() != refined.identity_key();
}

ModelManager::Result<void> ModelManager::drop_own_stage_dir(const fs::path& stage,
                                                            const RefinedModelSpec& refined,
                                                            bool stage_lock_held_here) const {
  const bool link = is_symbolic_link(stage);
  if (!link && !path_exists_following_links(stage)) return {};
  // A download that holds the stage's lock is staging into it right now,
  // whichever variant it is and whatever its status row says.
  StageRemovalLock guard;
  if (!stage_lock_held_here) {
    guard = lock_stage_for_removal(stage);
    if (guard.in_use) return {};
  }
  // A link is no stage of any variant, dangling or not.
  if (link) return drop_stage_link(stage);
  if (stage_held_by_other_variant(stage, refined)) return {};
  return drop_stage_dir_if_present(stage);
}

ModelManager::Result<bool> ModelManager::repair_damaged_row(const fs::path& cache_root,
                                                            const ModelSpec& spec,
                                                            const RefinedModelSpec& refined,
                                                            bool discard) {
  const std::optional<std::string> fault = status_store_.damaged_row(refined.identity_key());
  if (!fault) return false;
  const fs::path model_dir = local_model_dir_for(cache_root, spec);
  RefinedModelSpec held;
  if (model_dir_holding(model_dir, refined, &held) == DirHolding::kThis) {
    Repository* repository = get_repository(spec.repo_prefix);
    if (repository == nullptr) return false;
    auto local = repository->local_availability(model_dir);
    if (!local.ok()) return common::err(std::move(local).error());
    if (*local != LocalAvailability::Yes) {
      // The cache cannot vouch for the folder: the row goes, and the folder is
      // judged as any folder of the variant is, never purged for its row.
      emit_diagnostic(DiagnosticLevel::kWarn, "cartridge::manager",
                      "Replacing the download status of " + refined.canonical_spec +
                          ", which cannot be read, and checking its published model at " +
                          model_dir.string() + " again: " + *fault);
      auto removed = untrack_refined_model(refined);
      if (!removed.ok()) return common::err(std::move(removed).error());
      return true;
    }
    auto size = published_size(model_dir);
    if (!size.ok()) return common::err(std::move(size).error());
    DownloadStatus row = DownloadStatus::create(held.canonical_spec);
    row.refined = std::move(held);
    row.mark_ready(model_dir, size->bytes);
    row.count_held_files(size->model_bytes);
    emit_diagnostic(DiagnosticLevel::kWarn, "cartridge::manager",
                    "Rebuilding the download status of " + refined.canonical_spec +
                        " from its published model at " + model_dir.string() + ": " + *fault);
    auto written = status_store_.write(row);
    if (!written.ok()) return common::err(std::move(written).error());
    return true;
  }
  if (!discard) return false;
  emit_diagnostic(DiagnosticLevel::kWarn, "cartridge::manager",
                  "Replacing the download status of " + refined.canonical_spec +
                      ", which nothing published backs: " + *fault);
  auto removed = untrack_refined_model(refined);
  if (!removed.ok()) return common::err(std::move(removed).error());
  return true;
}

ModelManager::Result<std::optional<DownloadStatus>> ModelManager::recover_status_for_refined(
    const fs::path& cache_root, const ModelSpec& spec, const RefinedModelSpec& refined,
    std::optional<VantorelError>* unsettled) {
  using Row = std::optional<DownloadStatus>;
  auto stored = status_store_.read_by_identity(refined.identity_key());
  if (!stored.ok()) return common::err(std::move(stored).error());
  if (!stored->has_value()) return Row();
  DownloadStatus row = std::move(**stored);
  const fs::path stage = stage_dir_for(cache_root, spec);
  bool changed = false;
  // A stage the cache will not let go of (read-only, another user's) stays
  // until a command that may remove it comes: the row says what it is.
  const auto drop_stage = [&]() -> Result<void> {
    auto dropped = drop_own_stage_dir(stage, refined);
    if (dropped.ok() || status_store_.hold_unwritten("the removal of the stage " + stage.string() +
                                                         " of " + refined.canonical_spec,
                                                     dropped.error())) {
      return {};
    }
    return dropped;
  };

  switch (row.state) {
    case ModelState::Downloading: {
      if (status_store_.download_is_live(row)) return Row(std::move(row));
      // The download is gone. Its row is settled with the identity's lock
      // taken, so that a download finishing or starting meanwhile keeps the
      // row it writes.
      return status_store_.settle_gone_download(
          refined.identity_key(), [&](DownloadStatus& gone) -> Result<SettledRow> {
            auto kept = kept_stage(stage, refined);
            if (!kept.ok()) {
              if (!kept.error().is_read_refused()) return common::err(std::move(kept).error());
              // Another user's stage, kept from this one by its modes (a
              // member's download stopped under a private umask): whether it
              // is this variant's, and what it keeps, only its owner can
              // tell. The row is answered as gone, with the figures it holds,
              // and left for a command of the owner's to settle. A download
              // writes its record into the stage before it fetches a byte,
              // so the stage standing there is taken for this one's, to resume.
              const VantorelError refused = std::move(kept).error();
              gone.mark_failed(std::string(kDownloadProcessExited) + "; its stage " +
                                   stage.string() + " cannot be inspected by this user (" +
                                   refused.to_string() +
                                   "), and stays as it is for its owner's next command",
                               true, true);
              if (unsettled != nullptr) *unsettled = plain_if_unreadable(refined, refused);
              return SettledRow::kAnswerOnly;
            }
            if (!kept->resumable) {
              if (auto dropped = drop_stage(); !dropped.ok()) return common::err(dropped.error());
            }
            gone.mark_failed(std::string(kDownloadProcessExited), true, kept->resumable);
            gone.downloaded_bytes = kept->bytes;
            return SettledRow::kWrite;
          });
    }
    case ModelState::Ready: {
      // The folder holds the variant, and beside it may wait the stage of a
      // download that adds files to it (another file selection of the
      // variant), stopped part-way: the folder stays Ready, and the stage
      // stays for that download's resume, whatever answered Ready meanwhile
      // (a download the cache answered). Only a download of the variant, a
      // deletion of it or another variant's download takes it. A stage that
      // adds nothing to the folder is a finished download's leftover, and
      // one beside no folder of the variant a stale row's.
      const fs::path model_dir = local_model_dir_for(cache_root, spec);
      const std::optional<WaitingAddition> waiting = waiting_addition(stage, refined, model_dir);
      if (waiting && model_dir_holding(model_dir, refined) == DirHolding::kThis) {
        if (!row.resume_available.value_or(false) || row.downloaded_bytes != waiting->bytes) {
          row.resume_available = true;
          row.downloaded_bytes = waiting->bytes;
          changed = true;
        }
        break;
      }
      if (auto dropped = drop_stage(); !dropped.ok()) {
        return common::err(std::move(dropped).error());
      }
      if (row.retryable_error.value_or(false) || row.resume_available.value_or(false)) {
        row.retryable_error = false;
        row.resume_available = false;
        changed = true;
      }
      break;
    }
    case ModelState::Failed: {
      // A transient failure, a full disk (retryable too), and a write the
      // cache refused otherwise (not retryable, but resumable once a user who
      // may write comes) keep their stage for the next download; the row
      // tells whether it is still there, and how much of the variant it
      // holds.
      if (row.retryable_error.value_or(false) || row.resume_available.value_or(false)) {
        auto kept = kept_stage(stage, refined);
        if (!kept.ok() && kept.error().is_read_refused()) {
          // Another user's stage: the row is answered as it stands, and the
          // figures are its owner's to count.
          if (unsettled != nullptr) {
            *unsettled = plain_if_unreadable(refined, std::move(kept).error());
          }
          return Row(std::move(row));
        }
        if (!kept.ok()) return common::err(std::move(kept).error());
        if (row.resume_available != std::optional<bool>(kept->resumable) ||
            row.downloaded_bytes != kept->bytes) {
          row.resume_available = kept->resumable;
          row.downloaded_bytes = kept->bytes;
          changed = true;
        }
        break;
      }
      if (auto dropped = drop_stage(); !dropped.ok()) {
        return common::err(std::move(dropped).error());
      }
      if (row.resume_available.value_or(false) || row.downloaded_bytes != 0) {
        row.resume_available = false;
        row.downloaded_bytes = 0;
        changed = true;
      }
      break;
    }
    case ModelState::NotDownloaded:
    case ModelState::Unavailable: {
      if (auto dropped = drop_stage(); !dropped.ok()) {
        return common::err(std::move(dropped).error());
      }
      break;
    }
  }
  // A row the cache will not take stands in memory for this answer.
  if (changed) {
    auto written = status_store_.write_or_hold(row);
    if (!written.ok()) return common::err(std::move(written).error());
  }
  return Row(std::move(row));
}

}  // namespace cartridge
