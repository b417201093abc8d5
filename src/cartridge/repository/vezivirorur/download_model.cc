// The download of one model into a staging root: file selection, exact sizes,
// the free-space check, then each file in turn (skipped when complete on
// disk, else fetched through Vek or by plain HTTP).
#include <sys/stat.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cartridge/base/diagnostics.h"
#include "cartridge/model/glob_match.h"
#include "cartridge/repository/model_dir_name.h"
#include "cartridge/repository/vezivirorur/direct_download.h"
#include "cartridge/repository/vezivirorur/disk_preflight.h"
#include "cartridge/repository/vezivirorur/local_files.h"
#include "cartridge/repository/vezivirorur/prefix_check.h"
#include "cartridge/repository/vezivirorur/remote_file_resolution.h"
#include "cartridge/repository/vezivirorur/vek_file_download.h"
#include "cartridge/repository/vezivirorur/vezivirorur_repository.h"
#include "cartridge/store/disk.h"
#include "cartridge/store/vek_partials.h"

namespace cartridge {
namespace {

bool path_exists(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// Whether any entry stands at the path itself, a symbolic link included.
bool entry_exists(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// The effective files the download settings keep, in order. A mandatory
// auxiliary file is always kept.
std::vector<std::string> select_files(const AppliedFilters& applied,
                                      const DownloadConfig& settings) {
  const std::set<std::string> mandatory(applied.mandatory_added.begin(),
                                        applied.mandatory_added.end());
  auto any_match = [](const std::vector<std::string>& patterns, const std::string& name) {
    for (const std::string& p : patterns) {
      if (glob_match(p, name)) return true;
    }
    return false;
  };
  std::vector<std::string> out;
  for (const std::string& name : applied.effective_files) {
    const bool included =
        settings.include_patterns.empty() || any_match(settings.include_patterns, name);
    if (mandatory.count(name) || (included && !any_match(settings.exclude_patterns, name))) {
      out.push_back(name);
    }
  }
  return out;
}

}  // namespace

Repository::Result<AppliedFilters> VezivirOrurRepository::download_model(
    const ModelSpec& spec, const urn::MediaUrn& pattern, const std::filesystem::path& stage_root,
    OutputStream& out, const std::shared_ptr<VantorelProgressCallback>& progress,
    const DownloadConfig& settings, const Token& token) {
  const std::stop_token stop = progress ? progress->stop_token() : std::stop_token();
  auto downloaded =
      download_model_files(spec, pattern, stage_root, out, progress, settings, token, stop);
  // Whatever the stop cut short (a read of the hub, a transfer, a wait)
  // failed for that reason alone: the download answers the sink's reason.
  if (downloaded.ok() || !stop.stop_requested()) return downloaded;
  if (std::optional<std::string> reason = progress->should_cancel()) {
    return common::err(VantorelError(VantorelError::DownloadFailed{spec.to_string(), *reason}));
  }
  return downloaded;
}

Repository::Result<AppliedFilters> VezivirOrurRepository::download_model_files(
    const ModelSpec& spec, const urn::MediaUrn& pattern, const std::filesystem::path& stage_root,
    OutputStream& out, const std::shared_ptr<VantorelProgressCallback>& progress,
    const DownloadConfig& settings, const Token& token, std::stop_token stop) {
  if (auto prefix = check_vo_prefix(spec); !prefix.ok()) return common::err(prefix.error());
  const std::string& model = spec.model_name;
  if (progress) progress->on_model_start(model);

  auto applied = compute_applied_filters_with_cap(spec, pattern, out, token, stop);
  if (!applied.ok()) return common::err(std::move(applied).error());
  const std::vector<std::string> selected = select_files(*applied, settings);
  if (selected.empty()) {
    return common::err(VantorelError(
        VantorelError::Configuration{"No files to download for " + spec.to_string() +
                                     " after applying filters and architecture rule"}));
  }

  auto info = fetch_model_info(model, token, stop);
  if (!info.ok()) return common::err(std::move(info).error());
  if (!info->sha) {
    return common::err(repository_error(
        "VezivirOrur model metadata for '" + model +
        "' did not include a revision SHA. vantorel requires a concrete revision for exact "
        "transfer resolution."));
  }
  if (!info->siblings) {
    return common::err(repository_error("Model " + spec.to_string() +
                                        " has no file listing in repository metadata"));
  }
  const std::string revision = *info->sha;
  std::map<std::string, VoModelFile> siblings;
  for (const VoModelFile& f : *info->siblings) siblings[f.rfilename] = f;

  const std::filesystem::path destination = stage_root / sanitize_model_spec_for_fs(spec);
  auto vek_cache_root = vek_cache_root_for_stage_root(stage_root);
  if (!vek_cache_root.ok()) return common::err(std::move(vek_cache_root).error());

  auto sibling_of =
      [&](const std::string& name) -> common::Result<const VoModelFile*, VantorelError> {
    auto it = siblings.find(name);
    if (it == siblings.end()) {
      return common::err(
          repository_error("VezivirOrur repository metadata did not include "
                           "required file '" +
                           name + "' for " + spec.to_string()));
    }
    return &it->second;
  };
  auto size_of = [&](const VoModelFile& f) {
    return resolve_remote_file_size(*this, f.size, model, revision, f.rfilename, token, stop);
  };

  // Links in the stage were made by no download: each goes, with a warning,
  // before a file is judged or written, so that nothing is read as the file,
  // or written, outside the stage, whether the link stands in place of the
  // file or of a folder on the way to it, and whatever it leads to.
  auto unlink_on_the_way = [&](const std::string& name) -> common::Result<void, VantorelError> {
    auto unlinked = remove_links_on_the_way(destination, name);
    if (!unlinked.ok()) return common::err(std::move(unlinked).error());
    for (const std::filesystem::path& link : *unlinked) {
      emit_download_log(progress, "warn", model,
                        "removed the symbolic link " + link.string() + " on the way to " + name +
                            " in the stage (the cache makes no links and follows none); " + name +
                            " is downloaded into the cache");
    }
    return {};
  };

  // A Vek transfer stopped where nothing could clean up after it (kill -9, a
  // crash) leaves the bytes it had under a name of the store's own
  // (vek_partial_path). That file is fetched whole again: they go before the
  // free-space check, which would find their room taken.
  auto leftovers = remove_vek_partials(destination);
  if (!leftovers.ok()) return common::err(std::move(leftovers).error());
  for (const std::filesystem::path& partial : *leftovers) {
    emit_download_log(progress, "info", model,
                      "removed the partial file of a stopped vo-vek download: " + partial.string());
  }

  std::set<std::string> complete;
  std::map<std::string, uint64_t> sizes;
  std::vector<uint64_t> selected_sizes;
  // Bytes of partial files a plain download would resume from, by name.
  std::map<std::string, uint64_t> kept;
  for (const std::string& name : selected) {
    auto sibling = sibling_of(name);
    if (!sibling.ok()) return common::err(std::move(sibling).error());
    // The listing is the hub's word: a name must not lead out of the model's directory.
    auto local_path = model_file_path(destination, name, spec.to_string());
    if (!local_path.ok()) return common::err(std::move(local_path).error());
    auto size = size_of(**sibling);
    if (!size.ok()) return common::err(std::move(size).error());
    sizes[name] = *size;
    selected_sizes.push_back(*size);
    if (auto unlinked = unlink_on_the_way(name); !unlinked.ok()) {
      return common::err(std::move(unlinked).error());
    }
    auto local = file_exists_locally(*size, *local_path);
    if (!local.ok()) return common::err(std::move(local).error());
    if (*local) {
      complete.insert(name);
    } else if (const uint64_t partial = resumable_partial_bytes(*local_path, *size); partial > 0) {
      kept[name] = partial;
    }
  }

  // Only the probe tells whether a partial file will be resumed: a Vek
  // transfer removes it and fetches the whole file. The answers are kept for
  // the downloads below, which make no second probe.
  std::map<std::string, ResolvedRemoteFile> probed;
  for (const std::string& name : selected) {
    if (!kept.count(name) || probed.count(name)) continue;
    auto resolved = resolve_remote_file(*this, model, revision, siblings.at(name), settings,
                                        progress, token, stop);
    if (!resolved.ok()) return common::err(std::move(resolved).error());
    if (!resolved->kind.is_direct()) kept.erase(name);
    probed.emplace(name, std::move(resolved).value());
  }

  uint64_t total = 0;
  for (const std::string& name : selected) total += sizes[name];
  const uint64_t file_count = selected.size();
  const ProgressInfo::Instant started = ProgressInfo::Clock::now();
  // The figures are known before a byte is fetched: a download that the
  // free-space check refuses, or that a disk filling before its first
  // report stops, still tells its total.
  if (progress) {
    uint64_t present = 0;
    for (const std::string& name : complete) present += sizes[name];
    for (const auto& [name, bytes] : kept) present += bytes;
    for (uint64_t i = 0; i < file_count; ++i) {
      const std::string& name = selected[i];
      if (complete.count(name)) continue;
      ProgressInfo sized(model, started, name, started, sizes[name], i, file_count, total, present,
                         started);
      if (auto partial = kept.find(name); partial != kept.end()) {
        sized.current_file_downloaded_bytes = partial->second;
      }
      progress->on_download_sized(sized);
      break;
    }
  }

  const uint64_t remaining =
      compute_preflight_required_bytes(selected, selected_sizes, complete, kept);
  const uint64_t required = preflight_bytes_with_headroom(remaining);
  const std::filesystem::path preflight_path = path_exists(destination) ? destination : stage_root;
  auto available = available_bytes_at(preflight_path.string());
  if (!available.ok()) return common::err(std::move(available).error());
  if (auto room = enforce_disk_preflight(preflight_path.string(), required, *available);
      !room.ok()) {
    return common::err(room.error());
  }

  // What this download adds to a stage another member began is as open as
  // what they made there, whatever this user's umask; in a stage of this
  // user's made to add to another member's folder, as open as that folder.
  std::optional<platform::InheritedModes> inherited =
      platform::modes_inherited_in(destination.native());
  if (!inherited && settings.stage_folder_mode) {
    inherited = platform::InheritedModes{*settings.stage_folder_mode};
  }
  // What the stage holds of the selection counts from the start, wherever it
  // comes in the order (the files found whole, the partial files a transfer
  // resumes), as the figures reported above count it: a held file that comes
  // after the one being fetched would otherwise be counted only once the
  // loop reaches it, and the figures would step back. A partial file's bytes
  // pass to its transfer, which counts them again as it resumes.
  uint64_t done = 0;
  for (const std::string& name : complete) done += sizes[name];
  for (const auto& [name, bytes] : kept) done += bytes;

  for (uint64_t i = 0; i < file_count; ++i) {
    const std::string& name = selected[i];
    if (progress) {
      if (auto reason = progress->should_cancel()) {
        return common::err(VantorelError(VantorelError::DownloadFailed{spec.to_string(), *reason}));
      }
    }
    const std::filesystem::path local_path = destination / name;  // checked above
    auto sibling = sibling_of(name);
    if (!sibling.ok()) return common::err(std::move(sibling).error());
    const uint64_t size = sizes[name];

    // Again just before the file is judged and written: one may have been
    // made since the first look.
    if (auto unlinked = unlink_on_the_way(name); !unlinked.ok()) {
      return common::err(std::move(unlinked).error());
    }

    auto local = file_exists_locally(size, local_path);
    if (!local.ok()) return common::err(std::move(local).error());
    // A partial file's bytes pass to its transfer, which counts them again,
    // or to the whole file it has become.
    if (auto partial = kept.find(name); partial != kept.end()) {
      done -= partial->second;
      kept.erase(partial);
    }
    if (*local) {
      if (complete.insert(name).second) done += size;
      if (progress) progress->on_already_completed(model, file_count, name, i, size);
      continue;
    }
    // Found whole before, but no longer: it is fetched, and counted as it
    // comes.
    if (complete.erase(name) > 0) done -= size;

    common::Result<ResolvedRemoteFile, VantorelError> resolved = ResolvedRemoteFile{};
    if (auto early = probed.find(name); early != probed.end()) {
      resolved = std::move(early->second);
      probed.erase(early);
    } else {
      resolved =
          resolve_remote_file(*this, model, revision, **sibling, settings, progress, token, stop);
    }
    if (!resolved.ok()) return common::err(std::move(resolved).error());

    common::Result<uint64_t, VantorelError> fetched = uint64_t{0};
    if (resolved->kind.is_direct()) {
      DirectDownload job;
      job.model = model;
      job.spec_text = spec.to_string();
      job.file = name;
      job.local_path = local_path;
      job.config = &settings;
      job.resolved = &*resolved;
      job.total_bytes = total;
      job.model_started_at = started;
      job.bytes_before = done;
      job.file_count = file_count;
      job.file_index = i;
      job.sink = progress;
      job.token = token;
      job.inherited_modes = inherited;
      fetched = download_file_via_direct_http(*this, job, stop);
    } else {
      if (entry_exists(local_path)) {
        emit_download_log(progress, "warn", model,
                          "removing incomplete local file before vo-vek redownload: " +
                              local_path.string() + " (expected " + format_bytes(size) + ")");
        if (auto removed = remove_incomplete_local_file(local_path); !removed.ok()) {
          return common::err(removed.error());
        }
      }
      VekDownload job;
      job.model = model;
      job.spec_text = spec.to_string();
      job.file = name;
      job.resolved = &*resolved;
      job.destination = local_path;
      // Until it is whole, the file stands under a name no model file has,
      // which no count of the stage's files takes in: a transfer killed
      // part-way leaves nothing that passes for the file, or for bytes the
      // next download keeps.
      job.partial = vek_partial_path(destination);
      job.vek_cache_root = *vek_cache_root;
      job.config = &settings;
      job.total_bytes = total;
      job.bytes_before = done;
      job.file_index = i;
      job.file_count = file_count;
      job.model_started_at = started;
      job.sink = progress;
      job.token = token;
      job.inherited_modes = inherited;
      fetched = download_file_via_vek(*this, job, stop);
      // The next download fetches a file this one cut short whole: it goes
      // now, with the room it takes (a full disk may have stopped it), so
      // that the stage keeps only what the next download keeps.
      if (!fetched.ok()) {
        (void)remove_incomplete_local_file(job.partial);
        auto whole = file_exists_locally(size, local_path);
        if (whole.ok() && !*whole) (void)remove_incomplete_local_file(local_path);
      }
    }
    if (!fetched.ok()) {
      const std::string text = fetched.error().to_string();
      emit_diagnostic(DiagnosticLevel::kError, kVezivirorurLogTarget,
                      "Failed to download file " + name + ": " + text);
      if (progress) progress->on_error(model, text);
      return common::err(std::move(fetched).error());
    }
    done += *fetched;
  }

  if (progress) progress->on_model_complete(model, file_count, done);
  return std::move(applied).value();
}

}  // namespace cartridge
