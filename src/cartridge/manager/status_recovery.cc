// Recovery of one identity's status row and stage after its downloader died
// or finished.
#include "cartridge/manager/model_dirs.h"
#include "cartridge/manager/model_manager.h"
#include "cartridge/store/model_metadata.h"

namespace cartridge {

namespace fs = std::filesystem;

bool ModelManager::stage_held_by_other_live_download(const fs::path& stage,
                                                     const RefinedModelSpec& refined) const {
  auto meta = read_model_spec_metadata(stage);
  if (!meta.ok() || !meta->has_value()) return false;
  const std::string holder = (*meta)->refined.identity_key();
  if (holder == refined.identity_key()) return false;
  auto row = status_store_.read_by_identity(holder);
  if (!row.ok() || !row->has_value()) return false;
  const DownloadStatus& r = **row;
  return r.state == ModelState::Downloading && r.process_id && probe_(*r.process_id);
}

ModelManager::Result<void> ModelManager::drop_own_stage_dir(const fs::path& stage,
                                                            const RefinedModelSpec& refined,
                                                            bool stage_lock_held_here) const {
  // A download that holds the stage's lock is staging into it right now,
  // whichever variant it is and whatever its status row says.
  if (!stage_lock_held_here && stage_in_use(stage)) return {};
  if (stage_held_by_other_live_download(stage, refined)) return {};
  return drop_stage_dir_if_present(stage);
}

ModelManager::Result<std::optional<DownloadStatus>> ModelManager::recover_status_for_refined(
    const fs::path& cache_root, const ModelSpec& spec, const RefinedModelSpec& refined) {
  using Row = std::optional<DownloadStatus>;
  auto stored = status_store_.read_by_identity(refined.identity_key());
  if (!stored.ok()) return common::err(std::move(stored).error());
  if (!stored->has_value()) return Row();
  DownloadStatus row = std::move(**stored);
  const fs::path stage = stage_dir_for(cache_root, spec);
  bool changed = false;

  switch (row.state) {
    case ModelState::Downloading: {
      if (row.process_id && probe_(*row.process_id)) return Row(std::move(row));
      auto resume = stage_resume_available(stage, refined);
      if (!resume.ok()) return common::err(std::move(resume).error());
      if (!*resume) {
        auto dropped = drop_own_stage_dir(stage, refined);
        if (!dropped.ok()) return common::err(std::move(dropped).error());
      }
      row.mark_failed(std::string(kDownloadProcessExited), true, *resume);
      changed = true;
      break;
    }
    case ModelState::Ready: {
      auto dropped = drop_own_stage_dir(stage, refined);
      if (!dropped.ok()) return common::err(std::move(dropped).error());
      if (row.retryable_error.value_or(false) || row.resume_available.value_or(false)) {
        row.retryable_error = false;
        row.resume_available = false;
        changed = true;
      }
      break;
    }
    case ModelState::Failed: {
      if (row.retryable_error.value_or(false)) {
        auto resume = stage_resume_available(stage, refined);
        if (!resume.ok()) return common::err(std::move(resume).error());
        if (row.resume_available != std::optional<bool>(*resume)) {
          row.resume_available = *resume;
          changed = true;
        }
        break;
      }
      if (path_exists_following_links(stage)) {
        auto dropped = drop_own_stage_dir(stage, refined);
        if (!dropped.ok()) return common::err(std::move(dropped).error());
      }
      if (row.resume_available.value_or(false)) {
        row.resume_available = false;
        changed = true;
      }
      break;
    }
    case ModelState::NotDownloaded:
    case ModelState::Unavailable: {
      if (path_exists_following_links(stage)) {
        auto dropped = drop_own_stage_dir(stage, refined);
        if (!dropped.ok()) return common::err(std::move(dropped).error());
      }
      break;
    }
  }
  if (changed) {
    auto written = status_store_.write(row);
    if (!written.ok()) return common::err(std::move(written).error());
  }
  return Row(std::move(row));
}

}  // namespace cartridge
