/*
 * Keeps two maps in step under one read-write lock: entries by canonical spec, and a multimap that
 * leads from an identity key back to those specs. A scan fills both at once, and later upserts and
 * removals change both within a single exclusive hold, so a reader holding the shared lock never
 * sees one updated without the other. Specs are parsed and canonicalised before the exclusive lock
 * is taken.
 */
#include "cartridge/store/index.h"

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "cartridge/base/diagnostics.h"
#include "cartridge/model/model_spec.h"

namespace cartridge {
namespace {

// The identity key of an entry's refined spec; none for a spec that does not
// parse, which no entry of the index holds.
std::optional<std::string> identity_of(const IndexEntry& entry) {
  if (!ModelSpec::from_string(entry.refined.canonical_spec).ok()) return std::nullopt;
  return entry.refined.identity_key();
}

// Takes the pair (`identity`, `key`) out of `by_identity`.
void forget(std::unordered_multimap<std::string, std::string>& by_identity,
            const std::string& identity, const std::string& key) {
  // Several entries may share an identity, so the value must match too: with (X, a) and (X, b)
  // stored, forgetting (X, a) leaves b findable under X.
  auto [first, last] = by_identity.equal_range(identity);
  for (auto it = first; it != last; ++it) {
    if (it->second == key) {
      by_identity.erase(it);
      return;
    }
  }
}

}  // namespace

ModelIndex::ModelIndex() : inner_(std::make_shared<Inner>()) {}

common::Result<void, VantorelError> ModelIndex::ensure_built(
    const std::filesystem::path& cache_root, const IndexScan& scan) const {
  {
    std::shared_lock lock(inner_->mu);
    if (inner_->built) return {};
  }
  auto models = scan(cache_root);
  if (!models.ok()) return common::err(std::move(models).error());
  // Built from the scanned table before that table is moved from, and ahead of the lock, so
  // readers wait only for the two moves.
  std::unordered_multimap<std::string, std::string> by_identity;
  for (const auto& [key, entry] : *models) {
    if (auto identity = identity_of(entry)) by_identity.emplace(std::move(*identity), key);
  }
  std::unique_lock lock(inner_->mu);
  inner_->models = std::move(*models);
  inner_->by_identity = std::move(by_identity);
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
  const std::optional<std::string> identity = identity_of(entry);
  std::unique_lock lock(inner_->mu);
  // A copy, since the entry that holds this text is moved into the map below.
  std::string key = entry.model_spec;
  auto old = inner_->models.find(key);
  // The replaced entry may have had another identity; without this its old pair would still lead
  // to this key.
  if (old != inner_->models.end()) {
    if (auto old_identity = identity_of(old->second)) {
      forget(inner_->by_identity, *old_identity, key);
    }
  }
  if (identity) inner_->by_identity.emplace(*identity, key);
  inner_->models.insert_or_assign(std::move(key), std::move(entry));
}

void ModelIndex::remove(std::string_view model_spec) const {
  auto canonical = ModelSpec::canonical(model_spec);
  if (!canonical.ok()) return;
  std::unique_lock lock(inner_->mu);
  auto it = inner_->models.find(*canonical);
  if (it == inner_->models.end()) return;
  // Must precede the erase, which destroys the key and entry read here.
  if (auto identity = identity_of(it->second)) forget(inner_->by_identity, *identity, it->first);
  inner_->models.erase(it);
}

std::vector<IndexEntry> ModelIndex::entries() const {
  std::shared_lock lock(inner_->mu);
  std::vector<IndexEntry> out;
  out.reserve(inner_->models.size());
  for (const auto& [key, entry] : inner_->models) out.push_back(entry);
  return out;
}

std::optional<IndexEntry> ModelIndex::find_identity(std::string_view key) const {
  std::shared_lock lock(inner_->mu);
  auto found = inner_->by_identity.find(std::string(key));
  if (found == inner_->by_identity.end()) return std::nullopt;
  auto entry = inner_->models.find(found->second);
  if (entry == inner_->models.end()) return std::nullopt;
  return entry->second;
}

bool ModelIndex::built() const {
  std::shared_lock lock(inner_->mu);
  return inner_->built;
}

}  // namespace cartridge
