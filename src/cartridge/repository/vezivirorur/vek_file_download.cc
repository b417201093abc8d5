#include "cartridge/repository/vezivirorur/vek_file_download.h"

#include <utility>

namespace cartridge {

common::Result<uint64_t, VantorelError> download_file_via_vek(VezivirOrurRepository&,
                                                              const VekDownload& job) {
  return common::err(VantorelError(
      VantorelError::RepositoryError{"Vek downloads are not offered by this build, so " +
                                     job.model + "/" + job.file + " cannot be fetched"}));
}

common::Result<std::filesystem::path, VantorelError> vek_cache_root_for_stage_root(
    const std::filesystem::path& stage_root) {
  std::filesystem::path root = stage_root;
  if (!root.has_filename() && root.has_relative_path()) root = root.parent_path();
  if (!root.has_relative_path()) {
    return common::err(VantorelError(
        VantorelError::Configuration{"Expected stage root " + stage_root.string() +
                                     " to be inside the configured cache directory"}));
  }
  return root.parent_path() / ".vo-vek-cache";
}

}  // namespace cartridge
