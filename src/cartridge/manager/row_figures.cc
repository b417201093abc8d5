// The byte figures of a resolved status row: what the cache holds of the
// variant, whatever a transfer last counted.
#include "cartridge/manager/model_dirs.h"
#include "cartridge/manager/model_manager.h"

namespace cartridge {

namespace fs = std::filesystem;

void ModelManager::count_cached_bytes(DownloadStatus& status, const fs::path& model_dir,
                                      const fs::path& stage) const {
  switch (status.state) {
    case ModelState::Ready: {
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

}  // namespace cartridge
