// The model manager's entries for the download-model cap: the cache answer
// before any network access, the sidecar update of a cached answer, and the
// download with its status row kept for other requests and processes.
#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "cartridge/manager/cancel_watch.h"
#include "cartridge/manager/model_dirs.h"
#include "cartridge/manager/model_manager.h"
#include "cartridge/manager/status_tracking_progress.h"
#include "cartridge/repository/held_variant.h"
#include "cartridge/store/file_lock.h"
#include "cartridge/store/model_metadata.h"
#include "cartridge/store/status_store.h"
#include "platform/fs_space.h"
#include "trevik/cartridge_runtime/output_stream.h"
#include "urn/media_urn.h"

namespace cartridge {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBaseModelSpecPattern = "media:enc=utf-8;model-spec";
// How long a cached answer waits for the model's stage lock (a probe of
// another request holds it for an instant) before it downloads instead, and a
// download for its identity's lock before it counts as a second download.
constexpr std::chrono::milliseconds kShortHolderPatience{1000};
// How often a download's cancellation is looked for while it runs.
constexpr std::chrono::milliseconds kCancelWatchInterval{250};

// The identities whose tracked download runs in this process. The status row
// guards a download only once it says Downloading; two requests of one
// process that both looked before either wrote it (the look includes a hub
// round trip) would otherwise both download into the one stage at once.
// Other processes are still guarded by the row alone.
class DownloadClaim {
 public:
  // The claim of `key`, or none when a download of this process holds it.
  static std::optional<DownloadClaim> take(std::string key) {
    std::lock_guard lock(mu());
    if (!held().insert(key).second) return std::nullopt;
    return DownloadClaim(std::move(key));
  }
  DownloadClaim(DownloadClaim&& other) noexcept : key_(std::move(other.key_)) {
    other.key_.reset();
  }
  DownloadClaim(const DownloadClaim&) = delete;
  DownloadClaim& operator=(const DownloadClaim&) = delete;
  DownloadClaim& operator=(DownloadClaim&&) = delete;
  ~DownloadClaim() {
    if (!key_) return;
    std::lock_guard lock(mu());
    held().erase(*key_);
  }

 private:
  explicit DownloadClaim(std::string key) : key_(std::move(key)) {}
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::set<std::string>& held() {
    static std::set<std::string> keys;
    return keys;
  }

  std::optional<std::string> key_;
};

// Whether `wider` names every effective file `narrower` names.
bool names_every_file_of(const AppliedFilters& wider, const AppliedFilters& narrower) {
  const std::set<std::string> names(wider.effective_files.begin(), wider.effective_files.end());
  return std::all_of(narrower.effective_files.begin(), narrower.effective_files.end(),
                     [&](const std::string& name) { return names.count(name) > 0; });
}

// The files a download of `spec` fetches, and their bytes in all, as the
// selection it makes lists them, known before it has written anything: its
// row tells its own total from its first write on, so that a download the
// disk stops before any other write (out of inodes as its first file is made)
// still tells it, and counts what its stage holds of those files alone. None
// where the selection cannot be read now or the settings narrow it further;
// no total where it lists a file without its size: the download's own figures
// come a step later. The hub's answers are those its refinement just read,
// held for the process.
std::optional<ListedSelection> listed_selection(Repository& repository, const ModelSpec& spec,
                                                const urn::MediaUrn& pattern,
                                                const DownloadConfig& settings,
                                                const Repository::Token& token) {
  if (!settings.include_patterns.empty() || !settings.exclude_patterns.empty()) return std::nullopt;
  trevik::cartridge_runtime::OutputStream quiet =
      trevik::cartridge_runtime::OutputStream::discarding();
  auto applied = repository.resolve_filters_for_pattern(spec, pattern, quiet, token);
  if (!applied.ok() || applied->effective_files.empty()) return std::nullopt;
  ListedSelection listed{applied->effective_files, std::nullopt};
  if (applied->effective_file_sizes.size() != applied->effective_files.size()) return listed;
  uint64_t total = 0;
  for (const uint64_t size : applied->effective_file_sizes) {
    if (size == 0) return listed;  // unknown, or an empty file: the download tells
    total += size;
  }
  listed.total = total;
  return listed;
}

}  // namespace

ModelManager::Result<std::optional<LocalDownloadAnswer>> ModelManager::try_local_download_response(
    std::string_view spec_text, const std::optional<urn::MediaUrn>& expected_pattern) {
  auto spec = ModelSpec::from_string(spec_text);
  if (!spec.ok()) return common::err(VantorelError(std::move(spec).error()));
  const fs::path model_dir = local_model_dir_for(cache_root(), *spec);

  // A folder whose record is missing or cannot be read holds no model: the
  // download goes the long way, whose index build removes a folder with an
  // unreadable record, and whose publication replaces whatever stands there.
  auto sidecar = read_model_spec_metadata(model_dir);
  if (!sidecar.ok() || !sidecar->has_value() || !(*sidecar)->applied.has_value()) {
    return std::optional<LocalDownloadAnswer>();
  }
  ModelSpecMetadata& metadata = **sidecar;
  // The next index build removes a folder that names no model: it answers
  // nothing.
  if (!metadata.refined.names_model_identity()) return std::optional<LocalDownloadAnswer>();

  auto base = urn::MediaUrn::from_string(kBaseModelSpecPattern);
  if (!base.ok()) {
    return common::err(VantorelError(VantorelError::RepositoryError{
        "invalid model-spec base pattern: " + base.error().to_string()}));
  }
  auto narrowed = urn::MediaUrn::from_string(metadata.refined.narrowed_urn);
  if (!narrowed.ok()) return std::optional<LocalDownloadAnswer>();
  auto conforms = narrowed->conforms_to(*base);
  if (!conforms.ok() || !*conforms) return std::optional<LocalDownloadAnswer>();

  Repository* repository = get_repository(spec->repo_prefix);
  if (repository == nullptr) {
    return common::err(VantorelError(VantorelError::RepositoryNotFound{spec->repo_prefix}));
  }
  // The directory holds one variant of the model, with the files one
  // selection of it chose: a request for another variant, or one that may
  // select a file the folder lacks, goes the long way, where the hub tells
  // what is missing.
  if (!held_selection_covers(metadata.refined, *metadata.applied, *spec) ||
      (expected_pattern && !held_variant_fits(metadata.refined, *spec, *expected_pattern))) {
    return std::optional<LocalDownloadAnswer>();
  }
  auto local = repository->local_availability(model_dir);
  if (!local.ok()) return common::err(std::move(local).error());
  if (*local != LocalAvailability::Yes) return std::optional<LocalDownloadAnswer>();
  return std::optional<LocalDownloadAnswer>(
      LocalDownloadAnswer{std::move(metadata.refined), std::move(*metadata.applied), model_dir});
}

ModelManager::Result<bool> ModelManager::holds_applied_files(std::string_view spec_text,
                                                             const AppliedFilters& applied,
                                                             const Token& token) {
  auto found = spec_and_repository(spec_text);
  if (!found.ok()) return common::err(std::move(found).error());
  const fs::path model_dir = local_model_dir_for(cache_root(), found->first);
  auto integrity = found->second->check_applied_integrity(found->first, model_dir, applied, token);
  if (!integrity.ok()) return common::err(std::move(integrity).error());
  return integrity->passed();
}

ModelManager::Result<bool> ModelManager::persist_applied_filters(std::string_view spec_text,
                                                                 const RefinedModelSpec& held,
                                                                 const AppliedFilters& applied) {
  if (!held.names_model_identity()) return common::err(unidentified_variant_error(spec_text, held));
  auto spec = ModelSpec::from_string(spec_text);
  if (!spec.ok()) return common::err(VantorelError(std::move(spec).error()));
  const fs::path root = cache_root();
  const fs::path model_dir = local_model_dir_for(root, *spec);
  // A download of any variant of the model holds the stage's lock while it
  // stages and publishes: under it the folder cannot change hands between
  // the check below and the write.
  const fs::path stage = stage_dir_for(root, *spec);
  if (auto created = create_stage_root(stage); !created.ok()) {
    return common::err(std::move(created).error());
  }
  auto lock = FileLock::try_lock_for(stage_lock_path(stage), kShortHolderPatience);
  if (!lock.ok()) return common::err(std::move(lock).error());
  if (!lock->has_value()) return false;
  // Another variant published meanwhile. A directory without a sidecar stays
  // the writer's error.
  if (model_dir_holding(model_dir, held) == DirHolding::kOther) return false;
  // A cached answer removes nothing: a narrower selection than the one
  // recorded leaves the record as it is, so that it still names every file
  // the folder holds.
  auto sidecar = read_model_spec_metadata(model_dir);
  if (!sidecar.ok()) return common::err(std::move(sidecar).error());
  if (sidecar->has_value() && (*sidecar)->applied &&
      !names_every_file_of(applied, *(*sidecar)->applied)) {
    return true;
  }
  auto written = write_applied_filters(model_dir, applied);
  if (!written.ok()) return common::err(std::move(written).error());
  return true;
}

ModelManager::Result<DownloadOutcome> ModelManager::download_model_with_callback(
    std::string_view spec_text, const RefinedModelSpec& refined,
    const urn::MediaUrn& expected_pattern, OutputStream& out,
    const std::shared_ptr<VantorelProgressCallback>& progress, const Token& token) {
  if (!refined.names_model_identity()) {
    return common::err(unidentified_variant_error(spec_text, refined));
  }
  DownloadStatus scratch = DownloadStatus::create(refined.canonical_spec);
  scratch.refined = refined;

  auto spec = ModelSpec::from_string(spec_text);
  if (!spec.ok()) return common::err(VantorelError(std::move(spec).error()));
  fs::path root;
  DownloadConfig settings;
  {
    std::shared_lock lock(config_mu_);
    root = config_.cache_dir;
    settings = config_.download;
  }
  const fs::path stage = stage_dir_for(root, *spec);
  // A row that holds nothing readable, with nothing published behind it, is
  // replaced by this download's own.
  if (auto replaced = replace_damaged_row(refined); !replaced.ok()) {
    return common::err(std::move(replaced).error());
  }

  // The row before this look: a row that turns Ready between it and the
  // identity's lock tells of a download that ran in between.
  auto seen = status_store_.read_by_identity(scratch.identity_key());
  if (!seen.ok()) return common::err(std::move(seen).error());
  auto current = get_download_status_for_refined_with_recovery_note(refined, token);
  if (!current.ok()) return common::err(std::move(current).error());
  if (current->recovery_note && progress) {
    progress->on_log("warn", refined.canonical_spec, *current->recovery_note);
  }
  // A gone download's stage that this user may not inspect is another
  // user's to resume: nothing of it is written over.
  if (current->unsettled) return common::err(std::move(*current->unsettled));
  // Dead downloaders' rows were turned Failed by the lookup, so this one is live.
  const auto already_downloading = [&] {
    return VantorelError(
        VantorelError::DownloadFailed{refined.canonical_spec, "Model is already being downloaded"});
  };
  if (current->status.state == ModelState::Downloading) return common::err(already_downloading());
  auto claim = DownloadClaim::take(scratch.identity_key());
  if (!claim) return common::err(already_downloading());
  // The row guards only once it says Downloading, and the claim only this
  // process: two processes that looked at the same moment both got here. The
  // identity's lock lets exactly one of them on; the kernel frees it when its
  // holder ends, however it ends. Held until the row is final.
  if (auto created = create_stage_root(stage); !created.ok()) {
    return common::err(std::move(created).error());
  }
  // A query that settles the row of a download that is gone holds the lock
  // for an instant: that is waited out, a download is not.
  auto identity_lock = FileLock::try_lock_for(
      status_store_.download_lock_path_for_identity(scratch.identity_key()), kShortHolderPatience);
  if (!identity_lock.ok()) return common::err(std::move(identity_lock).error());
  if (!identity_lock->has_value()) return common::err(already_downloading());
  // Another process may have taken the lock after this one looked, and
  // published the variant and let go before this one asked: it was being
  // downloaded, so this request is the duplicate, not a second transfer.
  // The row as it stands now is also what a download refused by another
  // user's stage or folder puts back.
  auto before = status_store_.read_stored_by_identity(scratch.identity_key());
  if (!before.ok()) return common::err(std::move(before).error());
  const std::optional<DownloadStatus>& now = before->row;
  const auto same_ready = [](const DownloadStatus& a, const DownloadStatus& b) {
    return a.state == ModelState::Ready &&
           a.finished_at_unix_seconds == b.finished_at_unix_seconds && a.process_id == b.process_id;
  };
  if (now && now->state == ModelState::Ready && !(*seen && same_ready(**seen, *now))) {
    return common::err(already_downloading());
  }

  // A marker left by an earlier deletion must not cancel this new transfer.
  if (auto cleared = status_store_.clear_cancel_by_identity(scratch.identity_key());
      !cleared.ok()) {
    return common::err(std::move(cleared).error());
  }
  std::optional<ListedSelection> listed;
  if (auto found = spec_and_repository(spec_text); found.ok()) {
    listed = listed_selection(*found->second, found->first, expected_pattern, settings, token);
  }
  const std::vector<std::string>* selection = listed ? &listed->files : nullptr;
  DownloadStart start = download_start(stage, refined, now, listed ? &*listed : nullptr);
  auto row = status_store_.begin_download(refined.canonical_spec, refined, start);
  if (!row.ok()) return common::err(std::move(row).error());
  auto tracking = std::make_shared<StatusTrackingProgressCallback>(*row, status_store_, progress);

  bool refused_by_another_user = false;
  auto outcome = [&] {
    // A deletion's request to stop reaches the download within a watch
    // interval, whatever it is doing: the watch's questions stop the sink's
    // token, which ends the read of the hub it waits on. The watch is gone
    // before the row becomes final.
    CancelWatch watch(tracking, kCancelWatchInterval);
    return perform_download(spec_text, refined, expected_pattern, out, settings, tracking, token,
                            &refused_by_another_user, selection);
  }();
  // The row carries the download's last counters before it becomes final.
  tracking->flush();
  if (outcome.ok()) {
    auto size = published_size(outcome->path);
    if (!size.ok()) return common::err(std::move(size).error());
    // A deletion that asked this download to stop once it had published
    // finds it too late to stop: the row stays as the deleter wrote it (no
    // Ready over a cancel request), but the answer tells what happened. The
    // deleter waits until this download lets go of the identity's lock, then
    // removes what was published, as the user asked.
    // The row counts the files the folder holds, not what the transfer last
    // reported: a report the cache would not take (a disk filling as the
    // last bytes came) would leave it short.
    auto ready = status_store_.mark_ready(*row, outcome->path, size->bytes, size->model_bytes);
    // The model is published whatever the row says: a row the cache would
    // not take is settled by the next read, which finds the model's files.
    if (!ready.ok() && !status_store_.hold_unwritten(*row, ready.error())) {
      return common::err(std::move(ready).error());
    }
    return outcome;
  }
  const VantorelError& failure = outcome.error();
  auto kept = kept_stage(stage, refined, selection);
  if (refused_by_another_user ||
      (!kept.ok() && kept.error().is_read_refused() && owned_by_another_user(stage))) {
    // Refused by another user's stage or folder before it fetched anything,
    // or finding there a stage of another user's that it may not inspect,
    // this download claims nothing there: what that stage holds, and whose
    // variant it is, only its owner can tell, and the row of a download of
    // theirs (this very variant's, stopped) stays theirs. So every row stays
    // as it stood before this download, and the answer is the failure's own.
    // A deletion of the variant that asked this download to stop meanwhile
    // awaits its cancelled row, which it removes with the rest.
    auto stored = status_store_.read_by_identity(scratch.identity_key());
    const bool cancelled = stored.ok() && stored->has_value() &&
                           (*stored)->state == ModelState::Failed &&
                           (*stored)->error_message == kDownloadCancelledByUser;
    if (cancelled) return outcome;
    auto put = status_store_.put_back(scratch.identity_key(), *before);
    // Where the cache will not take it, the row is left Downloading, as a
    // failed row the cache refuses is, for the first read after this one
    // has let go of the identity's lock to settle.
    if (!put.ok() && !status_store_.hold_unwritten(*row, put.error())) {
      return common::err(std::move(put).error());
    }
    return outcome;
  }
  if (!kept.ok() && !kept.error().is_read_refused()) return common::err(std::move(kept).error());
  // This user's own stage, which its modes keep from them: the row says the
  // failure, and that a stage stands, for them to judge once they may read
  // it; marked not resumable, their next command would remove it.
  if (!kept.ok()) kept = KeptStage{/*resumable=*/true, /*bytes=*/0};
  // A full disk (or quota) is a failure the next run gets past from what the
  // stage keeps, once there is room, as it gets past a transient one: the
  // row says retryable, as the row of a download whose full disk kept its
  // failed row from being written says once a later command settles it
  // (a download whose process is gone), so that one cause reads one way.
  const bool retryable = failure.is_retryable() || failure.is_out_of_space();
  auto failed =
      status_store_.mark_failed(*row, failure.to_string(), retryable, kept->resumable, kept->bytes);
  // On a disk with no room left, a read-only cache or another user's, the
  // failed row may not be written either. The answer is still the failure's
  // own; the row, left Downloading, is settled as a download that is gone by
  // the first read after this one has let go of the identity's lock, its
  // stage kept for the next run.
  if (!failed.ok() && !status_store_.hold_unwritten(*row, failed.error())) {
    return common::err(std::move(failed).error());
  }
  return outcome;
}

}  // namespace cartridge
