// The manager's read-only queries of the contents and availability caps.
#include <mutex>
#include <shared_mutex>
#include <string>

#include "cartridge/base/diagnostics.h"
#include "cartridge/manager/model_manager.h"
#include "cartridge/repository/held_variant.h"
#include "cartridge/repository/local_entries.h"
#include "cartridge/store/model_metadata.h"

namespace cartridge {

ModelManager::Result<RepositoryContents> ModelManager::list_repository_contents(
    std::string_view spec_text, const Token& token) {
  auto found = spec_and_repository(spec_text);
  if (!found.ok()) return common::err(std::move(found).error());
  auto contents = found->second->list_repository_contents(found->first, token);
  if (!contents.ok()) return contents;
  // The listing is the hub's; which of its entries the cache holds is what
  // the availability check finds. A check that fails leaves the listing
  // whole, with nothing called local.
  auto available = check_availability(spec_text, token);
  if (!available.ok()) {
    emit_diagnostic(DiagnosticLevel::kWarn, "cartridge::manager",
                    "Could not tell which files of " + std::string(spec_text) +
                        " are in the local cache: " + available.error().to_string());
  } else if (available->local_path) {
    mark_local_entries(*contents, *available->local_path);
  }
  return contents;
}

ModelManager::Result<ModelAvailability> ModelManager::check_availability(std::string_view spec_text,
                                                                         const Token& token) {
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
  std::filesystem::path dir = local_model_dir_for(cache_root(), *spec);
  const VantorelError not_local = VantorelError::ModelNotAvailable{std::string(spec_text)};

  // The folder is shared by every variant of the model (and by another
  // repository whose name maps to the same folder name); its sidecar says
  // what it holds. A folder without a readable sidecar holds no model of the
  // store's, whatever files lie in it, as the availability check finds: a
  // host loading it would find none. One whose sidecar names no model (its
  // refinement failed) holds nothing to point at either, and the next index
  // build removes it.
  auto sidecar = read_model_spec_metadata(dir);
  if (!sidecar.ok() || !sidecar->has_value()) return common::err(not_local);
  const RefinedModelSpec& held = (*sidecar)->refined;
  if (!held.names_model_identity() || !held_variant_of_model(held, *spec)) {
    return common::err(not_local);
  }
  if (held_variant_selects_as(held, *spec)) {
    // Its files must still be there, whole, as status and availability find.
    if (Repository* repository = get_repository(spec->repo_prefix)) {
      auto local = repository->local_availability(dir);
      if (!local.ok()) return common::err(std::move(local).error());
      if (*local == LocalAvailability::No) return common::err(not_local);
    }
    return dir;
  }
  // Another variant, or other file filters: the folder answers only when the
  // files this spec selects are all there, as the availability check finds.
  auto available = check_availability(spec_text, std::nullopt);
  if (!available.ok()) return common::err(std::move(available).error());
  if (!available->local_available) return common::err(not_local);
  return dir;
}

}  // namespace cartridge
