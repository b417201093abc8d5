// The byte figures of a status row: what the cache holds of the variant,
// whatever a transfer last counted, and what a download counts before its
// transfer reports anything.
#include "cartridge/manager/model_dirs.h"
#include "cartridge/manager/model_manager.h"

namespace cartridge {

namespace fs = std::filesystem;

void ModelManager::count_cached_bytes(DownloadStatus& status, const fs::path& model_dir,
                                      const fs::path& stage) const {
  switch (status.state) {
    case ModelState::Ready: {
      if (status.resume_available.value_or(false)) {
        // A stopped download of this very spec that adds files to the folder
        // waits in the stage: the row counts what its resume keeps, of the
        // total it knew.
        const std::optional<WaitingAddition> waiting =
            waiting_addition(stage, status.refined, model_dir);
        if (waiting && waiting->refined.canonical_spec == status.refined.canonical_spec) {
          status.downloaded_bytes = waiting->bytes;
          if (status.total_bytes && *status.total_bytes < waiting->bytes) {
            status.total_bytes.reset();
          }
          return;
        }
        status.resume_available = false;
        status.retryable_error = false;
        status.error_message.reset();
      }
      auto size = published_size(status.local_path.value_or(model_dir));
      if (size.ok()) status.count_held_files(size->model_bytes);
      return;
    }
    case ModelState::NotDownloaded:
    case ModelState::Unavailable: {
      // A variant replaced in the folder, or never fetched, holds only what
      // its stage keeps; nothing, mostly.
      auto kept = kept_stage(stage, status.refined);
      if (kept.ok()) status.downloaded_bytes = kept->bytes;
      return;
    }
    case ModelState::Downloading:
    case ModelState::Failed:
      return;
  }
}

DownloadStart ModelManager::download_start(const fs::path& stage, const RefinedModelSpec& refined,
                                           const std::optional<DownloadStatus>& earlier,
                                           const ListedSelection* listed) {
  DownloadStart start;
  auto kept = kept_stage(stage, refined, listed != nullptr ? &listed->files : nullptr);
  if (kept.ok()) start.kept_bytes = kept->bytes;
  // The download's own total, from its first row: a progress bar fed from
  // the row would otherwise show another selection's figures until the
  // first byte comes, and a download stopped before that would leave them.
  if (listed != nullptr && listed->total && *listed->total >= start.kept_bytes) {
    start.total_bytes = listed->total;
    return start;
  }
  // A resumed download goes on from where the last one of its spec stopped,
  // in its figures too: a progress bar would otherwise drop to nothing until
  // the first new byte comes, and a download stopped before that would leave
  // kept bytes of no known total.
  if (earlier && earlier->refined.canonical_spec == refined.canonical_spec &&
      earlier->total_bytes && *earlier->total_bytes >= start.kept_bytes) {
    start.total_bytes = earlier->total_bytes;
  }
  return start;
}

}  // namespace cartridge
