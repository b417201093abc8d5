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
