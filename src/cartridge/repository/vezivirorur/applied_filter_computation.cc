// The file selection of a model, computed from the hub's model information
// without downloading anything.
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cartridge/base/output_stream_log.h"
#include "cartridge/model/cap_file_filter.h"
#include "cartridge/model/cap_requirements.h"
#include "cartridge/model/refine_axes.h"
#include "cartridge/model/shard_index.h"
#include "cartridge/repository/vezivirorur/listed_files.h"
#include "cartridge/repository/vezivirorur/prefix_check.h"
#include "cartridge/repository/vezivirorur/vezivirorur_repository.h"

namespace cartridge {
namespace {

// The model type the information names, else the one of its configuration file.
common::Result<std::optional<std::string>, VantorelError> model_type_of(
    VezivirOrurRepository& repo, const VoModelInfo& info, const ModelSpec& spec,
    const std::optional<std::string>& token, std::stop_token stop) {
  if (info.config && info.config->model_type) return info.config->model_type;
  return repo.fetch_model_type_from_config(spec.model_name, token, stop);
}

// `applied`, the selection of `chosen` from `files`, less the .safetensors
// files at the top of the repository that its safetensors index does not
// name (a consolidated copy of the sharded weights), when the selection holds
// that index. The index is read only when it could leave a file out; one
// that is missing or cannot be read as an index leaves the selection as it is.
Repository::Result<AppliedFilters> trimmed_to_index(
    VezivirOrurRepository& repo, const ModelSpec& spec, const std::vector<RemoteFileEntry>& files,
    const std::vector<RemoteFileEntry>& chosen, AppliedFilters applied,
    const std::optional<std::string>& model_type, const DigestMap& digests,
    const Repository::Token& token, std::stop_token stop) {
  if (!index_may_leave_out(applied.effective_files)) return applied;
  auto text = repo.fetch_text(spec.model_name, kSafetensorsIndexFile, token, stop);
  if (!text.ok()) return common::err(std::move(text).error());
  if (!text->has_value()) return applied;
  const std::optional<std::set<std::string>> indexed = indexed_weight_files(**text);
  if (!indexed) return applied;
  const std::vector<RemoteFileEntry> kept = without_unindexed_weights(chosen, spec, *indexed);
  if (kept.size() == chosen.size()) return applied;
  return compose_applied_filters_from_pre_filtered(spec, files, kept, model_type, digests);
}

}  // namespace

Repository::Result<AppliedFilters> VezivirOrurRepository::compute_applied_filters(
    const ModelSpec& spec, const Token& token, std::stop_token stop) {
  auto info = fetch_model_info(spec.model_name, token, stop);
  if (!info.ok()) return common::err(std::move(info).error());
  if (!info->siblings) {
    return common::err(repository_error("Model " + spec.to_string() +
                                        " has no file listing in repository metadata"));
  }
  const std::vector<RemoteFileEntry> files = listed_model_files(spec.model_name, *info->siblings);
  auto model_type = model_type_of(*this, *info, spec, token, stop);
  if (!model_type.ok()) return common::err(std::move(model_type).error());
  const DigestMap digests = sha256_map_from_siblings(*info->siblings);
  std::vector<RemoteFileEntry> chosen;
  for (const RemoteFileEntry& f : files) {
    if (spec.should_include_file(f.name)) chosen.push_back(f);
  }
  return trimmed_to_index(*this, spec, files, chosen,
                          compose_applied_filters(spec, files, *model_type, digests), *model_type,
                          digests, token, stop);
}

Repository::Result<AppliedFilters> VezivirOrurRepository::compute_applied_filters_with_cap(
    const ModelSpec& spec, const urn::MediaUrn& pattern, OutputStream& out, const Token& token,
    std::stop_token stop) {
  auto info = fetch_model_info(spec.model_name, token, stop);
  if (!info.ok()) return common::err(std::move(info).error());
  if (!info->siblings) {
    return common::err(repository_error("Model " + spec.to_string() +
                                        " has no file listing in repository metadata"));
  }
  const std::vector<RemoteFileEntry> files = listed_model_files(spec.model_name, *info->siblings);
  auto requirements = CapRequirements::from_pattern(pattern);
  if (!requirements.ok()) return common::err(std::move(requirements).error());
  OutputStreamLog log(out);
  auto filtered = filter_for_cap(files, spec, *requirements, log);
  if (!filtered.ok()) return common::err(std::move(filtered).error());
  auto model_type = model_type_of(*this, *info, spec, token, stop);
  if (!model_type.ok()) return common::err(std::move(model_type).error());
  // The auxiliary files are looked up in the whole listing: the shard index of
  // a sharded model, for one, is no file a weight pattern admits, yet the model
  // cannot be loaded without it.
  const DigestMap digests = sha256_map_from_siblings(*info->siblings);
  return trimmed_to_index(*this, spec, files, filtered->selected,
                          compose_applied_filters_from_pre_filtered(spec, files, filtered->selected,
                                                                    *model_type, digests),
                          *model_type, digests, token, stop);
}

Repository::Result<AppliedFilters> VezivirOrurRepository::resolve_filters(const ModelSpec& spec,
                                                                          const Token& token) {
  if (auto prefix = check_vo_prefix(spec); !prefix.ok()) return common::err(prefix.error());
  return compute_applied_filters(spec, token);
}

Repository::Result<AppliedFilters> VezivirOrurRepository::resolve_filters_for_pattern(
    const ModelSpec& spec, const urn::MediaUrn& pattern, OutputStream& out, const Token& token) {
  if (auto prefix = check_vo_prefix(spec); !prefix.ok()) return common::err(prefix.error());
  return compute_applied_filters_with_cap(spec, pattern, out, token);
}

}  // namespace cartridge
