// Listing of every known model: index entries merged with status rows, each
// resolved live, and the architecture filter over that list.
#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "cartridge/base/diagnostics.h"
#include "cartridge/manager/model_dirs.h"
#include "cartridge/manager/model_manager.h"
#include "cartridge/repository/held_variant.h"
#include "cartridge/repository/vezivirorur/local_files.h"
#include "cartridge/store/model_metadata.h"
#include "urn/unicode.h"

namespace cartridge {

namespace {

// The keys a listing resolves at once, each on a thread of its own (the
// calling thread among them): so many hub reads may be under way together.
constexpr size_t kListingResolvers = 4;

}  // namespace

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

  // The variants of one model share its folder and stage, which their
  // resolutions may change (a purge, a stage dropped): they are resolved one
  // after another, in key order. Different folders are resolved side by side.
  const std::filesystem::path root = cache_root();
  std::vector<const RefinedModelSpec*> refined_of(keys.size());
  std::vector<std::optional<RefinedModelSpec>> waiting_of(keys.size());
  std::vector<std::vector<size_t>> groups;
  std::map<std::filesystem::path, size_t> group_of_folder;
  for (size_t i = 0; i < keys.size(); ++i) {
    auto entry = by_key_index.find(keys[i]);
    refined_of[i] = entry != by_key_index.end() ? &entry->second.refined
                                                : &by_key_row.find(keys[i])->second.refined;
    if (entry != by_key_index.end()) {
      // The folder is listed under the spec of a stopped download that adds
      // files to it, while its stage waits: the spec whose download resumes
      // it, and whose row says so.
      waiting_of[i] = waiting_addition_spec(entry->second.refined);
      if (waiting_of[i]) refined_of[i] = &*waiting_of[i];
    }
    auto spec = ModelSpec::from_string(refined_of[i]->canonical_spec);
    if (!spec.ok()) {
      groups.push_back({i});
      continue;
    }
    auto [slot, added] =
        group_of_folder.try_emplace(local_model_dir_for(root, *spec), groups.size());
    if (added) groups.emplace_back();
    groups[slot->second].push_back(i);
  }

  struct Resolution {
    std::optional<Result<DownloadStatus>> status;
    std::optional<DownloadStatus> settled;
  };
  std::vector<Resolution> resolutions(keys.size());
  // Stopped once a hub read finds the hub unreachable: the reads under way
  // end, and the keys after them fail at once, with `hub_failure`.
  std::stop_source hub_gone;
  std::mutex hub_failure_mu;
  std::optional<VantorelError> hub_failure;
  std::atomic<size_t> next_group{0};
  auto work = [&] {
    for (size_t g = next_group++; g < groups.size(); g = next_group++) {
      for (size_t i : groups[g]) {
        Resolution& r = resolutions[i];
        auto resolved = resolve_status_after_index_build(*refined_of[i], token, &r.settled,
                                                         hub_gone.get_token());
        if (!resolved.ok() && resolved.error().is_hub_unreachable()) {
          {
            std::lock_guard lock(hub_failure_mu);
            if (!hub_failure) hub_failure = resolved.error();
          }
          // The reads under way end within this call: none of them begins
          // another attempt once it returns, and no read starts after it.
          hub_gone.request_stop();
        }
        if (resolved.ok()) {
          r.status.emplace(std::move(resolved->status));
        } else {
          r.status.emplace(common::err(std::move(resolved).error()));
        }
      }
    }
  };
  {
    std::vector<std::jthread> helpers;
    const size_t wanted = std::min(groups.size(), kListingResolvers);
    for (size_t i = 1; i < wanted; ++i) {
      try {
        helpers.emplace_back(work);
      } catch (const std::system_error&) {
        break;  // fewer threads only make the listing slower
      }
    }
    work();
  }

  std::vector<DownloadStatus> statuses;
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::string& key = keys[i];
    auto entry = by_key_index.find(key);
    auto row = by_key_row.find(key);
    const RefinedModelSpec& refined = *refined_of[i];
    std::optional<DownloadStatus>& settled = resolutions[i].settled;
    Result<DownloadStatus>& resolved = *resolutions[i].status;
    DownloadStatus status;
    if (resolved.ok()) {
      status = std::move(*resolved);
    } else {
      // A read stopped because another found the hub unreachable failed for
      // that reason.
      const std::string error = resolved.error().is_stopped_read() && hub_failure
                                    ? hub_failure->to_string()
                                    : resolved.error().to_string();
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
      // What the cache holds is told the same with the hub or without it.
      judge_local_fields_by_folder(status);
      status.error_message = urn::unicode::to_printable_text(error);
      status.retryable_error = true;
    }
    if (entry != by_key_index.end()) {
      // The row of the download that waits beside the folder still shows
      // the folder as held: the listing is where a user sees what the cache
      // holds, and the folder holds the variant whatever waits beside it.
      if (waiting_of[i]) show_held_folder(status, entry->second.refined);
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

std::optional<RefinedModelSpec> ModelManager::waiting_addition_spec(
    const RefinedModelSpec& held) const {
  auto spec = ModelSpec::from_string(held.canonical_spec);
  if (!spec.ok()) return std::nullopt;
  const std::filesystem::path root = cache_root();
  std::optional<WaitingAddition> waiting =
      waiting_addition(stage_dir_for(root, *spec), held, local_model_dir_for(root, *spec));
  if (!waiting || waiting->refined.canonical_spec == held.canonical_spec) return std::nullopt;
  return std::move(waiting->refined);
}

void ModelManager::show_held_folder(DownloadStatus& status, const RefinedModelSpec& held) const {
  DownloadStatus as_held = status;
  as_held.refined = held;
  as_held.state = ModelState::Ready;
  if (!set_local_fields_by_folder(as_held) || !as_held.local_available) return;
  status.local_available = true;
  status.local_path = std::move(as_held.local_path);
  status.size_bytes = as_held.size_bytes;
  if (status.state != ModelState::Downloading) status.state = ModelState::Ready;
}

bool ModelManager::set_local_fields_by_folder(DownloadStatus& status) const {
  auto spec = ModelSpec::from_string(status.refined.canonical_spec);
  if (!spec.ok()) return false;
  Repository* repository = get_repository(spec->repo_prefix);
  if (repository == nullptr) return false;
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
      return false;
    case DirHolding::kThis: {
      auto sidecar = read_model_spec_metadata(dir);
      auto cached = repository->local_availability(dir);
      if (!sidecar.ok() || !cached.ok()) return false;
      shown = judge_held_files(*sidecar, *cached, *spec);
      break;
    }
  }
  if (shown == HeldSelection::kUnknown) return false;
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
  return true;
}

void ModelManager::judge_local_fields_by_folder(DownloadStatus& status) const {
  if (!set_local_fields_by_folder(status)) return;
  // set_local_fields_by_folder parsed the same spec.
  const ModelSpec spec = *ModelSpec::from_string(status.refined.canonical_spec);
  const std::filesystem::path root = cache_root();
  count_cached_bytes(status, local_model_dir_for(root, spec), stage_dir_for(root, spec));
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
