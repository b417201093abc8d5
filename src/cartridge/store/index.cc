#include "cartridge/store/index.h"

#include <mutex>
#include <utility>

#include "cartridge/base/diagnostics.h"
#include "cartridge/model/model_spec.h"

namespace cartridge {

ModelIndex::ModelIndex() : inner_(std::make_shared<Inner>()) {}

common::Result<void, VantorelError> ModelIndex::ensure_built(
    const std::filesystem::path& cache_root, const IndexScan& scan) const {
  {
    std::shared_lock lock(inner_->mu);
    if (inner_->built) return {};
  }
  auto models = scan(cache_root);
  if (!models.ok()) return common::err(std::move(models).error());
  std::unique_lock lock(inner_->mu);
  inner_->models = std::move(*models);
  inner_->built = true;
  return {};
}

void ModelIndex::upsert(IndexEntry entry) const {
  auto canonical = ModelSpec::canonical(entry.model_spec);
  if (!canonical.ok()) {
    emit_diagnostic(DiagnosticLevel::kWarn, "cartridge::index",
                    "Index upsert with invalid spec '" + entry.model_spec +
                        "': " + canonical.error().to_string());
    return;
  }
  entry.model_spec = std::move(*canonical);
  std::unique_lock lock(inner_->mu);
  std::string key = entry.model_spec;
  inner_->models.insert_or_assign(std::move(key), std::move(entry));
}

void ModelIndex::remove(std::string_view model_spec) const {
  auto canonical = ModelSpec::canonical(model_spec);
  if (!canonical.ok()) return;
  std::unique_lock lock(inner_->mu);
  inner_->models.erase(*canonical);
}

std::vector<IndexEntry> ModelIndex::entries() const {
  std::shared_lock lock(inner_->mu);
  std::vector<IndexEntry> out;
  out.reserve(inner_->models.size());
  for (const auto& [key, entry] : inner_->models) out.push_back(entry);
  return out;
}

bool ModelIndex::built() const {
  std::shared_lock lock(inner_->mu);
  return inner_->built;
}

}  // namespace cartridge
