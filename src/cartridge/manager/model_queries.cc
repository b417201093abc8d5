// The manager's read-only queries of the contents and availability caps.
#include <mutex>
#include <shared_mutex>

#include "cartridge/manager/model_manager.h"

namespace cartridge {

ModelManager::Result<RepositoryContents> ModelManager::list_repository_contents(
    std::string_view spec_text, const Token& token) {
  auto found = spec_and_repository(spec_text);
  if (!found.ok()) return common::err(std::move(found).error());
  return found->second->list_repository_contents(found->first, token);
}

ModelManager::Result<ModelAvailability> ModelManager::check_availability(
    std::string_view spec_text, const Token& token) {
  auto found = spec_and_repository(spec_text);
  if (!found.ok()) return common::err(std::move(found).error());
  std::shared_lock lock(config_mu_);
  return found->second->check_availability(found->first, config_.cache_dir, token);
}

}  // namespace cartridge

namespace cartridge {

ModelManager::Result<std::filesystem::path> ModelManager::get_model_path(
    std::string_view spec_text) {
  auto spec = ModelSpec::from_string(spec_text);
  if (!spec.ok()) return common::err(VantorelError(std::move(spec).error()));
  std::shared_lock lock(config_mu_);
  std::filesystem::path dir = local_model_dir_for(config_.cache_dir, *spec);
  const VantorelError not_local = VantorelError::ModelNotAvailable{std::string(spec_text)};
  std::error_code ec;
  (void)std::filesystem::status(dir, ec);
  if (ec) return common::err(not_local);
  std::filesystem::directory_iterator entries(dir, ec);
  if (ec || entries == std::filesystem::directory_iterator()) return common::err(not_local);
  return dir;
}

}  // namespace cartridge
