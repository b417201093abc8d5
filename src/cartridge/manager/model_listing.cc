// Listing of every known model: index entries merged with status rows, each
// resolved live, and the architecture filter over that list.
#include <algorithm>
#include <map>

#include "cartridge/base/diagnostics.h"
#include "cartridge/manager/model_dirs.h"
#include "cartridge/manager/model_manager.h"
#include "cartridge/repository/held_variant.h"
#include "cartridge/repository/vezivirorur/local_files.h"
#include "cartridge/store/model_metadata.h"
#include "urn/unicode.h"

namespace cartridge {

ModelManager::Result<std::vector<IndexEntry>> ModelManager::list_indexed_models() {
  auto built = ensure_index_built();
  if (!built.ok()) return common::err(std::move(built).error());
  std::vector<IndexEntry> entries = index_.entries();
  std::stable_sort(entries.begin(), entries.end(), [](const IndexEntry& a, const IndexEntry& b) {
    return a.refined.identity_key() < b.refined.identity_key();
  });
  return entries;
}

ModelManager::Result<std::vector<DownloadStatus>> ModelManager::list_model_statuses(
    const Token& token) {
  auto entries = list_indexed_models();
  if (!entries.ok()) return common::err(std::move(entries).error());
  std::map<std::string, IndexEntry> by_key_index;
  for (IndexEntry& entry : *entries) {
    std::string key = entry.refined.identity_key();
    by_key_index.insert_or_assign(std::move(key), std::move(entry));
  }
  auto rows = status_store_.list_statuses();
  if (!rows.ok()) return common::err(std::move(rows).error());
  std::map<std::string, DownloadStatus> by_key_row;
  for (DownloadStatus& row : *rows) {
    std::string key = row.identity_key();
    by_key_row.insert_or_assign(std::move(key), std::move(row));
  }
  std::vector<std::string> keys;
  for (const auto& [key, entry] : by_key_index) keys.push_back(key);
  for (const auto& [key, row] : by_key_row) {
    if (!by_key_index.count(key)) keys.push_back(key);
  }
  std::sort(keys.begin(), keys.end());

  std::vector<DownloadStatus> statuses;
  for (const std::string& key : keys) {
    auto entry = by_key_index.find(key);
    auto row = by_key_row.find(key);
    const RefinedModelSpec& refined =
        entry != by_key_index.end() ? entry->second.refined : row->second.refined;
    std::optional<DownloadStatus> settled;
    auto resolved = get_download_status_for_refined(refined, token, &settled);
    DownloadStatus status;
    if (resolved.ok()) {
      status = std::move(*resolved);
    } else {
      const std::string error = resolved.error().to_string();
      emit_diagnostic(DiagnosticLevel::kWarn, "cartridge::manager",
                      "list_model_statuses: degrading '" + key +
                          "' to last-known status after live resolution failed: " + error);
      // The row as this listing settled it, held in memory where the cache
      // would not take it: a download that is gone is no longer Downloading,
      // with the hub or without it.
      if (settled) {
        status = std::move(*settled);
      } else if (row != by_key_row.end()) {
        status = row->second;
      } else {
        status = DownloadStatus::create(refined.canonical_spec);
        status.refined = refined;
      }
      status.remote_available = false;
      status.error_message = urn::unicode::to_printable_text(error);
      status.retryable_error = true;
      // What the cache holds is told the same with the hub or without it.
      judge_local_fields_by_folder(status);
    }
    if (entry != by_key_index.end()) {
      if (entry->second.model_type) status.model_type = entry->second.model_type;
      by_key_index.erase(entry);
    }
    statuses.push_back(std::move(status));
  }
  std::stable_sort(statuses.begin(), statuses.end(),
                   [](const DownloadStatus& a, const DownloadStatus& b) {
                     return a.identity_key() < b.identity_key();
                   });
  return statuses;
}

void ModelManager::judge_local_fields_by_folder(DownloadStatus& status) const {
  auto spec = ModelSpec::from_string(status.refined.canonical_spec);
  if (!spec.ok()) return;
  Repository* repository = get_repository(spec->repo_prefix);
  if (repository == nullptr) return;
  const std::filesystem::path dir = local_model_dir_for(cache_root(), *spec);
  HeldSelection shown = HeldSelection::kNotHeld;
  switch (model_dir_holding(dir, status.refined)) {
    case DirHolding::kAbsent:
    case DirHolding::kNoSidecar:
    case DirHolding::kOther:
      // Nothing of this variant is there: another variant's folder is never
      // its files, as a live resolution finds.
      break;
    case DirHolding::kUnreadable:
    case DirHolding::kRefused:
      return;
    case DirHolding::kThis: {
      auto sidecar = read_model_spec_metadata(dir);
      auto cached = repository->local_availability(dir);
      if (!sidecar.ok() || !cached.ok()) return;
      shown = judge_held_files(*sidecar, *cached, *spec);
      break;
    }
  }
  if (shown == HeldSelection::kUnknown) return;
  if (shown == HeldSelection::kHeld) {
    auto size = checked_model_size(dir);
    status.local_available = true;
    status.local_path = dir;
    status.size_bytes = size.ok() ? *size : std::nullopt;
    if (status.state != ModelState::Downloading) status.state = ModelState::Ready;
  } else {
    status.local_available = false;
    status.local_path.reset();
    status.size_bytes.reset();
    if (status.state == ModelState::Ready) status.state = ModelState::NotDownloaded;
  }
  count_cached_bytes(status, dir, stage_dir_for(cache_root(), *spec));
}

ModelManager::Result<std::vector<DownloadStatus>> ModelManager::list_compatible_model_statuses(
    const std::vector<std::string>& architectures, const Token& token) {
  auto statuses = list_model_statuses(token);
  if (!statuses.ok()) return common::err(std::move(statuses).error());
  std::vector<DownloadStatus> kept;
  for (DownloadStatus& status : *statuses) {
    if (status.model_type && std::find(architectures.begin(), architectures.end(),
                                       *status.model_type) != architectures.end()) {
      kept.push_back(std::move(status));
    }
  }
  return kept;
}

}  // namespace cartridge
