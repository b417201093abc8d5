#include "cartridge/manager/model_manager.h"

#include <mutex>
#include <optional>

#include "cartridge/manager/model_dirs.h"
#include "cartridge/repository/model_dir_name.h"
#include "platform/process_liveness.h"

namespace cartridge {

namespace fs = std::filesystem;

namespace {

bool default_probe(uint32_t pid) { return platform::process_exists(pid); }

}  // namespace

ModelManager::ModelManager(std::unique_ptr<Repository> repository)
    : ModelManager(std::move(repository), Config::defaults(), default_probe) {}

ModelManager::ModelManager(std::unique_ptr<Repository> repository, Config config,
                           ProcessProbe probe, RenameFn rename)
    : status_store_(config.cache_dir, probe),
      probe_(probe),
      rename_(std::move(rename)),
      config_(std::move(config)) {
  std::string prefix = repository->model_spec_prefix();
  repositories_.emplace(std::move(prefix), std::move(repository));
}

Repository* ModelManager::get_repository(std::string_view prefix) const {
  auto it = repositories_.find(prefix);
  return it == repositories_.end() ? nullptr : it->second.get();
}

fs::path ModelManager::cache_root() const {
  std::shared_lock lock(config_mu_);
  return config_.cache_dir;
}

DownloadConfig ModelManager::download_config() const {
  std::shared_lock lock(config_mu_);
  return config_.download;
}

fs::path ModelManager::stage_dir_for(const fs::path& cache_root, const ModelSpec& spec) {
  return cache_root / kStagingDirName / sanitize_model_spec_for_fs(spec);
}

fs::path ModelManager::local_model_dir_for(const fs::path& cache_root, const ModelSpec& spec) {
  return cache_root / sanitize_model_spec_for_fs(spec);
}

ModelManager::Result<std::pair<ModelSpec, Repository*>> ModelManager::spec_and_repository(
    std::string_view spec_text) const {
  auto spec = ModelSpec::from_string(spec_text);
  if (!spec.ok()) return common::err(VantorelError(std::move(spec).error()));
  Repository* repository = get_repository(spec->repo_prefix);
  if (repository == nullptr) {
    return common::err(VantorelError(VantorelError::RepositoryNotFound{spec->repo_prefix}));
  }
  return std::pair<ModelSpec, Repository*>(std::move(*spec), repository);
}

ModelManager::Result<void> ModelManager::replace_damaged_row(const RefinedModelSpec& refined) {
  auto spec = ModelSpec::from_string(refined.canonical_spec);
  if (!spec.ok()) return common::err(VantorelError(std::move(spec).error()));
  auto repaired = repair_damaged_row(cache_root(), *spec, refined, /*discard=*/true);
  if (!repaired.ok()) return common::err(std::move(repaired).error());
  return {};
}

ModelManager::Result<void> ModelManager::record_download_ready(const RefinedModelSpec& refined,
                                                               const fs::path& model_dir) {
  if (auto replaced = replace_damaged_row(refined); !replaced.ok()) return replaced;
  // A download of the variant that another user stopped part-way, whose
  // stage this user may not inspect, keeps its row: written Ready, its stage
  // would be removed as that of a finished download. The folder answers all
  // the same.
  auto spec = ModelSpec::from_string(refined.canonical_spec);
  if (!spec.ok()) return common::err(VantorelError(std::move(spec).error()));
  std::optional<VantorelError> unsettled;
  auto recovered = recover_status_for_refined(cache_root(), *spec, refined, &unsettled);
  if (!recovered.ok()) return common::err(std::move(recovered).error());
  if (unsettled) return {};
  // A stopped download of the variant whose stage the recovery kept (one
  // that adds files to this folder) keeps its row too: the folder answers
  // Ready all the same, and the row still tells what the stage keeps, so
  // that the next download of that spec resumes it.
  if (recovered->has_value() && (*recovered)->resume_available.value_or(false)) return {};
  auto size = published_size(model_dir);
  if (!size.ok()) return common::err(std::move(size).error());
  DownloadStatus row = DownloadStatus::create(refined.canonical_spec);
  row.refined = refined;
  auto stored = status_store_.mark_ready(row, model_dir, size->bytes, size->model_bytes);
  if (!stored.ok()) return common::err(std::move(stored).error());
  return {};
}

ModelManager::Result<void> ModelManager::untrack_refined_model(const RefinedModelSpec& refined) {
  DownloadStatus row = DownloadStatus::create(refined.canonical_spec);
  row.refined = refined;
  return status_store_.delete_status(row);
}

}  // namespace cartridge
