// Resolution of one identity's current status from its recovered row, the
// disk and the repository's availability check, with one purge of a damaged
// local artifact.
#include <chrono>
#include <mutex>

#include "cartridge/base/diagnostics.h"
#include "cartridge/manager/model_dirs.h"
#include "cartridge/manager/model_manager.h"
#include "cartridge/repository/held_variant.h"
#include "cartridge/store/file_lock.h"
#include "cartridge/store/model_metadata.h"
#include "cartridge/store/unix_time.h"
#include "trevik/cartridge_runtime/output_stream.h"
#include "urn/media_urn.h"

namespace cartridge {

namespace fs = std::filesystem;

namespace {

// How long a purge waits for the model's stage lock before it leaves the
// folder to whoever holds it.
constexpr std::chrono::milliseconds kPurgeLockPatience{1000};

// Whether a failure says nothing of what the cache holds: a write the cache
// would not take (full, read-only, another user's), or a read the system
// refused this user (another user's files).
bool tells_no_damage(const VantorelError& error) {
  return error.is_write_refused() || error.is_read_refused();
}

}  // namespace

ModelManager::Result<ModelAvailability> ModelManager::availability_for_refined(
    const RefinedModelSpec& refined, const Token& token, std::stop_token stop) {
  auto found = spec_and_repository(refined.canonical_spec);
  if (!found.ok()) return common::err(std::move(found).error());
  auto pattern = urn::MediaUrn::from_string(refined.narrowed_urn);
  if (!pattern.ok()) {
    return common::err(VantorelError(
        VantorelError::RepositoryError{"Refined narrowed URN '" + refined.narrowed_urn +
                                       "' is invalid: " + pattern.error().to_string()}));
  }
  std::shared_lock lock(config_mu_);
  OutputStream discarding = OutputStream::discarding();
  return found->second->check_availability_with_pattern(found->first, *pattern, config_.cache_dir,
                                                        discarding, token, stop);
}

ModelManager::Result<ResolvedStatus>
ModelManager::get_download_status_for_refined_with_recovery_note(
    const RefinedModelSpec& refined, const Token& token, std::optional<DownloadStatus>* settled) {
  auto parsed = ModelSpec::from_string(refined.canonical_spec);
  if (!parsed.ok()) return common::err(VantorelError(std::move(parsed).error()));
  // The sweeps of the index build may remove this identity's folder or stage
  // (a sidecar that cannot be read or names no model): they run first, so
  // that the answer describes the disk as this query leaves it.
  auto built = ensure_index_built();
  if (!built.ok()) return common::err(std::move(built).error());
  return resolve_status_after_index_build(refined, token, settled, std::stop_token());
}

ModelManager::Result<ResolvedStatus> ModelManager::resolve_status_after_index_build(
    const RefinedModelSpec& refined, const Token& token, std::optional<DownloadStatus>* settled,
    std::stop_token stop) {
  auto parsed = ModelSpec::from_string(refined.canonical_spec);
  if (!parsed.ok()) return common::err(VantorelError(std::move(parsed).error()));
  const ModelSpec& spec = *parsed;
  const fs::path root = cache_root();
  const fs::path model_dir = local_model_dir_for(root, spec);
  const fs::path stage = stage_dir_for(root, spec);
  std::optional<std::string> note;
  bool purged = false;
  bool repaired = false;
  // Whether it purged: a download or a deletion of the model at work keeps
  // the folder, and the answer is the folder as it stands.
  auto purge = [&](std::string reason) -> Result<bool> {
    auto purge_note = purge_local_artifact_for_refined(root, spec, refined, reason);
    if (!purge_note.ok()) return common::err(std::move(purge_note).error());
    if (!purge_note->has_value()) return false;
    note = std::move(**purge_note);
    purged = true;
    return true;
  };

  for (;;) {
    // The published directory is shared by every variant of the model, and its
    // sidecar says which one it holds. Another variant's directory is neither
    // this variant's files nor its damage: it is never answered from, and
    // never purged, for this variant.
    RefinedModelSpec held;
    const DirHolding holding = model_dir_holding(model_dir, refined, &held);
    const bool other_variant = holding == DirHolding::kOther;
    const bool model_dir_present = holding != DirHolding::kAbsent && !other_variant;
    const bool model_dir_own = holding == DirHolding::kThis || holding == DirHolding::kUnreadable;
    // A folder this user may not read is another user's, whatever it holds:
    // nothing of the model is purged while it stands.
    const bool folder_refused = holding == DirHolding::kRefused;
    // The folder holds this variant, downloaded with other file filters than
    // the ones asked for now: files the request adds may be missing without
    // any damage to what the folder holds.
    const bool other_selection =
        holding == DirHolding::kThis && !held_variant_selects_as(held, spec);

    std::optional<VantorelError> unsettled;
    auto recovered = recover_status_for_refined(root, spec, refined, &unsettled);
    if (settled != nullptr) {
      *settled = recovered.ok() ? *recovered : std::optional<DownloadStatus>();
    }
    if (!recovered.ok()) {
      // A row that cannot be read is rebuilt from an intact published model of
      // the identity, never purged with it.
      if (!repaired) {
        auto fixed = repair_damaged_row(root, spec, refined, /*discard=*/false);
        if (!fixed.ok()) return common::err(std::move(fixed).error());
        repaired = true;
        if (*fixed) continue;
      }
      VantorelError error = std::move(recovered).error();
      // A row that still cannot be read or replaced (a directory standing in
      // its place) is reported; nothing of the model is removed for it.
      const bool row_damaged = status_store_.damaged_row(refined.identity_key()).has_value();
      // Nor is anything removed because the cache would not take a write
      // (full, read-only, another user's) or let this user read (another
      // user's files): that is no damage of what it holds.
      if (error.is<VantorelError::FileSystem>() && !tells_no_damage(error) && !purged &&
          !row_damaged && !folder_refused && !stage_in_use(stage) &&
          (model_dir_present || path_exists_following_links(stage))) {
        auto done =
            purge("local artifact state could not be recovered safely: " + error.to_string());
        if (!done.ok()) return common::err(std::move(done).error());
        if (*done) continue;
      }
      return common::err(plain_if_unreadable(refined, std::move(error)));
    }
    std::optional<DownloadStatus> row = std::move(*recovered);
    const bool claims_local =
        row && (row->local_available || row->state == ModelState::Ready || row->local_path);
    const bool inspect = model_dir_present || path_exists_following_links(stage) || claims_local;
    const bool damaged_if_absent = model_dir_own || claims_local;
    // A row still Downloading after recovery is a live download. Its stage is
    // in use, and the published path it will replace (possibly holding another
    // variant, which always looks incomplete for this one) is no damage of
    // its own: a purge here would destroy the running transfer.
    const bool live_download = row && row->state == ModelState::Downloading;
    // A download or a deletion holding the stage's lock is replacing or
    // removing the folder right now: what it lacks meanwhile is its work, not
    // damage. The answer is the folder as it stands.
    // Nor is anything purged beside a stage this user may not inspect, which
    // holds another user's download for all this one can tell.
    const bool may_purge =
        !purged && !live_download && !folder_refused && !unsettled && !stage_in_use(stage);

    auto availability = availability_for_refined(refined, token, stop);
    if (!availability.ok()) {
      VantorelError error = std::move(availability).error();
      if (error.is<VantorelError::FileSystem>() && !tells_no_damage(error) && inspect &&
          may_purge) {
        // Without its record the check cannot vouch for the folder's files
        // (and the store refuses to record what it verified there): the
        // missing record is what the user can act on.
        const std::string cause =
            holding == DirHolding::kNoSidecar
                ? "the folder's record " + std::string(kModelSpecMetadataFileName) + " is missing"
                : error.to_string();
        auto done = purge("local artifact inspection failed: " + cause);
        if (!done.ok()) return common::err(std::move(done).error());
        if (*done) continue;
      }
      return common::err(plain_if_unreadable(refined, std::move(error)));
    }
    if (other_variant) {
      availability->local_available = false;
      availability->local_path.reset();
      availability->size_bytes.reset();
    }
    if (!availability->local_available && damaged_if_absent && may_purge) {
      auto damaged = own_files_damaged(model_dir, spec, other_selection);
      if (!damaged.ok()) return common::err(std::move(damaged).error());
      if (*damaged) {
        auto done = purge("required local files were missing or had the wrong size");
        if (!done.ok()) return common::err(std::move(done).error());
        if (*done) continue;
      }
    }

    DownloadStatus status = status_from_availability(refined, *availability, std::move(row));
    // A query never writes the sidecar: only a download that publishes says
    // which variant a directory holds.
    if (status.local_path && !status.model_type) {
      status.model_type = read_model_type_from_dir(*status.local_path);
    }
    if (std::optional<IndexEntry> entry = index_.find_identity(refined.identity_key())) {
      status.model_type = entry->model_type;
      if (!status.local_path) status.local_path = entry->path;
    }
    count_cached_bytes(status, model_dir, stage);
    return ResolvedStatus{std::move(status), std::move(note), std::move(unsettled)};
  }
}

ModelManager::Result<bool> ModelManager::own_files_damaged(const fs::path& model_dir,
                                                           const ModelSpec& spec,
                                                           bool other_selection) {
  Repository* repository = get_repository(spec.repo_prefix);
  if (repository == nullptr) return true;
  auto local = repository->local_availability(model_dir);
  if (!local.ok()) {
    // The folder's own record cannot be read: the folder is damaged, unless
    // the system refused this user the read (another user's folder).
    if (!other_selection && !local.error().is_read_refused()) return true;
    return common::err(std::move(local).error());
  }
  return *local == LocalAvailability::No;
}

ModelManager::Result<DownloadStatus> ModelManager::get_download_status_for_refined(
    const RefinedModelSpec& refined, const Token& token, std::optional<DownloadStatus>* settled) {
  auto resolved = get_download_status_for_refined_with_recovery_note(refined, token, settled);
  if (!resolved.ok()) return common::err(std::move(resolved).error());
  return std::move(resolved->status);
}

DownloadStatus ModelManager::status_from_availability(RefinedModelSpec refined,
                                                      const ModelAvailability& availability,
                                                      std::optional<DownloadStatus> stored) {
  DownloadStatus status =
      stored ? std::move(*stored) : DownloadStatus::create(refined.canonical_spec);
  const uint64_t updated_before = status.updated_at_unix_seconds;
  status.model_spec = refined.canonical_spec;
  status.refined = std::move(refined);
  status.local_available = availability.local_available;
  status.remote_available = availability.remote_available;
  status.local_path = availability.local_path;
  status.size_bytes = availability.size_bytes;
  if (status.local_available && status.state != ModelState::Downloading) {
    status.state = ModelState::Ready;
    // A stopped download that adds files to the folder may wait in its
    // stage: the row keeps saying so, and why it stopped, until the stage is
    // judged (count_cached_bytes).
    if (!status.resume_available.value_or(false)) {
      status.error_message.reset();
      status.retryable_error = false;
      status.resume_available = false;
    }
    status.process_id.reset();
    if (!status.finished_at_unix_seconds) status.finished_at_unix_seconds = updated_before;
  }
  if (!status.local_available && status.state != ModelState::Downloading &&
      status.state != ModelState::Failed) {
    status.state = status.remote_available ? ModelState::NotDownloaded : ModelState::Unavailable;
  }
  status.updated_at_unix_seconds = now_unix_seconds();
  return status;
}

ModelManager::Result<std::optional<std::string>> ModelManager::purge_local_artifact_for_refined(
    const fs::path& cache_root, const ModelSpec& spec, const RefinedModelSpec& refined,
    std::string_view reason) {
  const fs::path model_dir = local_model_dir_for(cache_root, spec);
  const fs::path stage = stage_dir_for(cache_root, spec);
  // Under the stage's lock, which every download and deletion of the model
  // holds while it replaces or removes the folder: what it finds missing then
  // is their work in progress, not damage, and must not be taken with it.
  if (auto created = create_stage_root(stage); !created.ok()) {
    return common::err(std::move(created).error());
  }
  auto lock = FileLock::try_lock_for(stage_lock_path(stage), kPurgeLockPatience);
  if (!lock.ok()) return common::err(std::move(lock).error());
  if (!lock->has_value()) return std::optional<std::string>();
  // Another variant's published directory is not this variant's to purge,
  // nor is one this user may not read: then only the stage goes, and the
  // note names it.
  const DirHolding holding = model_dir_holding(model_dir, refined);
  const bool folder_stays = holding == DirHolding::kOther || holding == DirHolding::kRefused;
  std::string note = "Purging local artifact for " + refined.canonical_spec + " at " +
                     (folder_stays ? stage : model_dir).string() +
                     " and retrying from a clean state: " + std::string(reason);
  emit_diagnostic(DiagnosticLevel::kWarn, "cartridge::manager", note);
  auto dropped = drop_own_stage_dir(stage, refined, /*stage_lock_held_here=*/true);
  if (!dropped.ok()) return common::err(std::move(dropped).error());
  if (!folder_stays) {
    dropped = drop_local_model_dir_if_present(model_dir);
    if (!dropped.ok()) return common::err(std::move(dropped).error());
  }
  index_.remove(refined.canonical_spec);
  DownloadStatus fresh = DownloadStatus::create(refined.canonical_spec);
  fresh.refined = refined;
  auto written = status_store_.write(fresh);
  if (!written.ok()) return common::err(std::move(written).error());
  auto cleared = status_store_.clear_cancel_by_identity(refined.identity_key());
  if (!cleared.ok()) return common::err(std::move(cleared).error());
  return std::optional<std::string>(std::move(note));
}

}  // namespace cartridge
