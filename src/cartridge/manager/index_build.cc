// The staging sweep and the index scan of the cache root.
#include <chrono>
#include <mutex>
#include <system_error>

#include "cartridge/base/diagnostics.h"
#include "cartridge/base/unicode_text.h"
#include "cartridge/manager/model_dirs.h"
#include "cartridge/manager/model_manager.h"
#include "cartridge/manager/publication.h"
#include "cartridge/store/abandoned_temps.h"
#include "cartridge/store/file_io.h"
#include "cartridge/store/model_metadata.h"
#include "cartridge/store/vek_partials.h"
#include "platform/fs_space.h"
#include "platform/process_liveness.h"

namespace cartridge {

namespace fs = std::filesystem;

namespace {

template <typename T>
using Result = common::Result<T, VantorelError>;

constexpr std::string_view kTarget = "cartridge::manager";
// The repository's Vek cache lies in the cache root without a sidecar; a
// transfer of any process may be using it, so the scan leaves it alone.
constexpr std::string_view kVekCacheDirName = ".vo-vek-cache";
// A download creates its stage directory a moment before it writes the
// stage's sidecar. A stage without a sidecar younger than this may be such a
// download of another process and is left for a later sweep.
constexpr auto kSidecarlessStageGrace = std::chrono::seconds(60);

void log_error(const std::string& text) { emit_diagnostic(DiagnosticLevel::kError, kTarget, text); }

bool is_regular_entry(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::regular && !ec;
}

// Whether a directory of the stage root is a stage this store made: it holds
// the store's sidecar, or the stage's lock file lies beside it (a download
// takes the lock before it creates the stage, so one that died before writing
// the sidecar leaves the lock and a stage without one). Everything else there
// is the user's: the stage root may be a link to a folder of theirs.
bool stage_made_by_store(const fs::path& dir) {
  return is_regular_entry(model_spec_metadata_path(dir)) || is_regular_entry(stage_lock_path(dir));
}

// Whether the process that wrote a temporary file may still rename it. This
// process is alive whatever the probe says.
bool temp_writer_alive(uint32_t pid, const ProcessProbe& probe) {
  return pid == platform::current_process_id() || probe(pid);
}

// Removes the sidecar's temporary files in a published model directory whose
// writers are gone: a writer killed between writing and renaming leaves one
// that nobody renames. A live writer's file stays for its rename, and nothing
// else in the directory is touched.
void remove_abandoned_sidecar_temps(const fs::path& dir, const ProcessProbe& probe) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path entry = it->path();
    const std::string name = entry.filename().native();
    const auto parts = parse_temp_name(name);
    if (!parts || parts->target_name != kModelSpecMetadataFileName) continue;
    if (!is_regular_entry(entry) || temp_writer_alive(parts->writer_pid, probe)) continue;
    std::error_code rm_ec;
    fs::remove(entry, rm_ec);
    if (rm_ec) {
      emit_diagnostic(DiagnosticLevel::kWarn, kTarget,
                      "Failed to remove abandoned temporary file " + entry.string() + ": " +
                          error_text(rm_ec) + "; removal is retried on the next index build");
    }
  }
}

bool recently_modified(const fs::path& dir) {
  std::error_code ec;
  const auto modified = fs::last_write_time(dir, ec);
  if (ec) return false;
  return fs::file_time_type::clock::now() - modified < kSidecarlessStageGrace;
}

// Removes a stale stage directory with all its content; what another remover
// took meanwhile is no failure.
void remove_stale_stage_dir(const fs::path& dir) {
  const std::error_code ec = remove_tree(dir);
  if (ec) log_error("staging sweep: " + staging_removal_failure_note(dir, ec));
}

}  // namespace

ModelManager::Result<void> ModelManager::cleanup_staging_dirs(const fs::path& cache_root) {
  const fs::path stage_root = cache_root / kStagingDirName;
  if (!path_exists_following_links(stage_root)) return {};
  std::error_code ec;
  fs::directory_iterator it(stage_root, ec);
  if (ec) {
    return common::err(fs_error("Failed to read model download staging directory " +
                                stage_root.string() + ": " + error_text(ec)));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path entry = it->path();
    std::error_code stat_ec;
    const fs::file_status status = fs::symlink_status(entry, stat_ec);
    if (stat_ec && path_vanished(stat_ec)) continue;
    if (stat_ec) {
      log_error("staging sweep: failed to stat " + entry.string() +
                " — entry skipped, will be retried next sweep: " + error_text(stat_ec));
      continue;
    }
    if (status.type() == fs::file_type::regular) {
      // The download locks are never removed: a lock file removed while held
      // would let a second download lock a new file of the same name. Of the
      // other files only temporary ones of the store's naming whose writer is
      // gone are the store's leftovers; the rest are the user's.
      const std::string name = entry.filename().native();
      const auto temp = parse_temp_name(name);
      if (entry.extension() == ".lock" || !temp || temp_writer_alive(temp->writer_pid, probe_)) {
        continue;
      }
      std::error_code rm_ec;
      fs::remove(entry, rm_ec);
      if (rm_ec) log_error("staging sweep: " + staging_removal_failure_note(entry, rm_ec));
      continue;
    }
    // A symbolic link is never followed nor taken for a stage, whatever it
    // points at; like any other entry the store did not make, it stays.
    if (status.type() != fs::file_type::directory || !stage_made_by_store(entry)) continue;
    // A download holds this stage now, whatever its sidecar or row say yet.
    // Held here until the stage is judged (and maybe removed), so that no
    // download starts staging into it meanwhile; the recovery below then
    // leaves any removal to this sweep.
    const StageRemovalLock guard = lock_stage_for_removal(entry);
    if (guard.in_use) continue;
    auto meta = read_model_spec_metadata(entry);
    if (!meta.ok() && meta.error().is_read_refused()) {
      // Another user's stage, kept from this one by its modes: it may hold a
      // download its owner resumes, and nothing here can tell.
      std::lock_guard lock(told_mu_);
      if (told_unreadable_stages_.insert(entry).second) {
        emit_diagnostic(DiagnosticLevel::kInfo, kTarget,
                        "staging sweep: leaving " + entry.string() +
                            " as it is: this user may not inspect it (" + meta.error().to_string() +
                            "); it may hold another user's download");
      }
      continue;
    }
    if (!meta.ok() || !meta->has_value()) {
      if (meta.ok() && recently_modified(entry)) continue;
      remove_stale_stage_dir(entry);
      continue;
    }
    const RefinedModelSpec& refined = (*meta)->refined;
    auto spec = ModelSpec::from_string(refined.canonical_spec);
    if (!spec.ok()) return common::err(VantorelError(std::move(spec).error()));
    auto row = recover_status_for_refined(cache_root, *spec, refined);
    if (!row.ok()) {
      // A row that cannot be read, or settled, says nothing about the stage:
      // it stays, and the sweep goes on, so that one damaged row blocks no
      // other model. (A row the cache would not take is no failure here: it
      // stands in memory, and says whether the stage is kept.)
      const bool unreadable = !status_store_.read_by_identity(refined.identity_key()).ok();
      log_error("staging sweep: keeping " + entry.string() + ", whose download status " +
                (unreadable ? "is not readable: " : "could not be settled: ") +
                row.error().to_string());
      continue;
    }
    // A failed download whose row says it can be resumed keeps its stage,
    // whether it failed for a transient reason or for lack of room; so does
    // a stopped one that adds files to the folder of its variant, whose row
    // may say Ready (the folder answers for the variant).
    const bool keep =
        row->has_value() &&
        ((*row)->state == ModelState::Downloading ||
         (((*row)->state == ModelState::Failed || (*row)->state == ModelState::Ready) &&
          (*row)->resume_available.value_or(false)));
    if (!keep) {
      remove_stale_stage_dir(entry);
      continue;
    }
    // A download stopped while it wrote the stage's record leaves the
    // temporary file it wrote through, and one stopped in a Vek transfer the
    // partial file it wrote; the stage, kept for a download that may never
    // come, would otherwise keep them for good.
    remove_abandoned_temp_files(
        entry,
        [](std::string_view target) {
          return target == kModelSpecMetadataFileName || target == kVekPartialTarget;
        },
        probe_);
  }
  if (ec) {
    return common::err(fs_error("Failed to enumerate model download staging directory " +
                                stage_root.string() + ": " + error_text(ec)));
  }
  return {};
}

ModelManager::Result<IndexModels> ModelManager::scan_cache_root(const fs::path& cache_root) const {
  IndexModels models;
  if (!path_exists_following_links(cache_root)) return models;
  // Before the listing, so that a model folder put back is indexed.
  settle_set_aside_entries(cache_root);
  std::error_code ec;
  fs::directory_iterator it(cache_root, ec);
  if (ec) {
    return common::err(fs_error("Failed to read cache directory " + quoted_path(cache_root) + ": " +
                                error_text(ec)));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path dir = it->path();
    std::error_code stat_ec;
    const fs::file_status status = fs::symlink_status(dir, stat_ec);
    // An entry removed (or renamed away) since the listing named it is not in
    // the cache any more: a deletion or publication of that model is at work.
    if (stat_ec && !path_vanished(stat_ec)) {
      return common::err(
          fs_error("Failed to stat " + quoted_path(dir) + ": " + error_text(stat_ec)));
    }
    if (status.type() != fs::file_type::directory) continue;
    const std::string name = dir.filename().native();
    if (find_utf8_fault(name) || is_internal_cache_dir(name) || name == kVekCacheDirName) continue;

    auto meta = read_model_spec_metadata(dir);
    Result<void> deleted;
    if (!meta.ok() && meta.error().is_read_refused()) {
      // Another user's model, kept from this one by its modes (fetched under
      // umask 077): no damage, and not this user's to remove. It stays out of
      // this index, as it is.
      emit_diagnostic(DiagnosticLevel::kWarn, kTarget,
                      "Skipping " + dir.string() +
                          " in the model cache: this user may not read it (" +
                          meta.error().to_string() + "); it is left as it is");
      continue;
    }
    if (!meta.ok()) {
      emit_diagnostic(DiagnosticLevel::kWarn, kTarget,
                      "Deleting incompatible cached model at " + dir.string() +
                          " because metadata could not be read: " + meta.error().to_string());
      deleted = delete_incompatible_cached_model(dir, "incompatible model provenance metadata");
    } else if (!meta->has_value()) {
      if (!path_exists_following_links(dir)) continue;
      // Without any sidecar the directory was never the store's: the cache root
      // may be a folder that holds the user's own things too. The scan leaves
      // it, but says no more: standing at a model's place, it is that model's
      // damaged folder to a status resolution, which may purge it.
      emit_diagnostic(DiagnosticLevel::kWarn, kTarget,
                      "Skipping " + dir.string() +
                          " in the model cache: it holds no model provenance metadata (" +
                          std::string(kModelSpecMetadataFileName) +
                          "), so it is not a model of this store");
      continue;
    } else {
      const RefinedModelSpec& refined = (*meta)->refined;
      if (!refined.names_model_identity()) {
        deleted = delete_incompatible_cached_model(
            dir, "refined provenance metadata names no model identity");
      } else {
        auto spec = ModelSpec::from_string(refined.canonical_spec);
        if (!spec.ok()) return common::err(VantorelError(std::move(spec).error()));
        std::string key = spec->to_string();
        // Every command finds a model at its own folder name alone: a copy
        // (a backup, a renamed folder) that the index took for the model
        // would be listed with its path, and answered and removed as the
        // model's folder once the folder itself is gone.
        const fs::path own_dir = local_model_dir_for(cache_root, *spec);
        if (dir.filename() != own_dir.filename()) {
          emit_diagnostic(DiagnosticLevel::kWarn, kTarget,
                          "Skipping " + dir.string() + " in the model cache: its record names " +
                              key + ", whose folder is " + own_dir.string() +
                              "; a copy of a model's folder is not a model of this store");
          continue;
        }
        remove_abandoned_sidecar_temps(dir, probe_);
        IndexEntry entry{key, refined, dir, read_model_type_from_dir(dir)};
        models.insert_or_assign(std::move(key), std::move(entry));
      }
    }
    if (!deleted.ok()) return common::err(std::move(deleted).error());
  }
  if (ec) {
    return common::err(
        fs_error("Failed to read cache entry: " + cache_root.string() + ": " + error_text(ec)));
  }
  return models;
}

ModelManager::Result<void> ModelManager::ensure_index_built() {
  const fs::path root = cache_root();
  if (!status_temps_swept_.exchange(true)) status_store_.sweep_abandoned_temp_files();
  auto swept = cleanup_staging_dirs(root);
  if (!swept.ok()) return swept;
  return index_.ensure_built(root, [this](const fs::path& r) { return scan_cache_root(r); });
}

}  // namespace cartridge
