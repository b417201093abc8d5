// ModelManager: the front of the model store. One request builds one manager
// over its repository, calls it, and drops it; what outlives the request is
// what the manager wrote to disk. Several managers, in this process and in
// others, work on one cache root at once; they coordinate only through the
// files (status rows, cancel markers, sidecars, renames, locks).
//
// Cache layout under the cache root (the configuration's cache directory):
//   <model>/                      published model: files and sidecar
//   .quorvex-staging/<model>/     download in progress: files and sidecar
//   .quorvex-staging/<model>.lock held (FileLock) by the one download that
//                                 stages and publishes <model>, in any process
//   .quorvex-staging/<hash>.lock  held by the one tracked download of a refined
//                                 identity (hash: spec_hash of its key)
//   .quorvex-download-status/     status rows (StatusStore)
//   .quorvex-download-cancel/     cancel markers (StatusStore)
//   .vo-vek-cache/                the Vek cache of the repository
// <model> is sanitize_model_spec_for_fs of the spec, so every refined variant
// of one model shares one stage and one published directory; the sidecar says
// which identity a directory holds, and every answer about a variant checks it.
// A model is only ever at its own <model> name: a directory whose sidecar
// names a model whose directory it is not (a copy, a renamed one) is no model,
// and nothing indexes, answers or removes it. A directory of the cache root
// without any sidecar is not the store's either: the index build leaves it
// alone, but at a model's place a status resolution of that model may purge
// it as the model's damaged folder.
//
// Operations block the calling thread. The manager is meant for one request's
// thread; the progress sink it hands out may be called from any thread. Every
// failure is a VantorelError; nothing throws.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cartridge/base/config.h"
#include "cartridge/manager/download_outcome.h"
#include "cartridge/manager/filter_resolution.h"
#include "cartridge/manager/publication.h"
#include "cartridge/model/error.h"
#include "cartridge/model/model_spec.h"
#include "cartridge/model/progress.h"
#include "cartridge/model/refined_model_spec.h"
#include "cartridge/repository/model_availability.h"
#include "cartridge/repository/repository.h"
#include "cartridge/store/download_status.h"
#include "cartridge/store/index.h"
#include "cartridge/store/status_store.h"
#include "common/result.h"
#include "common/thread_annotations.h"
#include "urn/media_urn.h"

namespace cartridge {

// A resolved status and, when the resolution had to purge a damaged local
// artifact, the purge note.
struct ResolvedStatus {
  DownloadStatus status;
  std::optional<std::string> recovery_note;
  // Set when the row is left unsettled because its stage is another user's,
  // which this user may not inspect (ModelManager::recover_status_for_refined):
  // a download or a deletion of the variant fails with it, changing nothing.
  std::optional<VantorelError> unsettled;
};

// A published model that can answer a download request without the network:
// the identity and file selection its sidecar records, and its directory.
struct LocalDownloadAnswer {
  RefinedModelSpec refined;
  AppliedFilters applied;
  std::filesystem::path model_dir;
};

// The file selection of a download as the hub's listing gives it before the
// download starts: the files it fetches, and their bytes in all when the
// listing gives every file's size.
struct ListedSelection {
  std::vector<std::string> files;
  std::optional<uint64_t> total;
};

// How remove_model waits for a cancelled download to stop: the monotonic
// clock of its deadline and the sleep between polls (tests replace both).
struct CancelWait {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;

  static CancelWait real();
};

// How a model's published folder changed hands.
enum class FolderChange {
  kReplaced,  // a download of one variant published over it
  kRemoved,   // a deletion removed it
};

class ModelManager {
 public:
  template <typename T>
  using Result = common::Result<T, VantorelError>;
  using Token = std::optional<std::string>;
  using OutputStream = trevik::cartridge_runtime::OutputStream;

  // Over the default configuration (Config::defaults()); creates nothing on
  // disk. The repository is entered under its model_spec_prefix().
  explicit ModelManager(std::unique_ptr<Repository> repository);
  // Over the given configuration, probing download processes with `probe`
  // and publishing stages through `rename` (tests make it fail).
  ModelManager(std::unique_ptr<Repository> repository, Config config, ProcessProbe probe,
               RenameFn rename = rename_entry);
  ModelManager(const ModelManager&) = delete;
  ModelManager& operator=(const ModelManager&) = delete;

  // The repository for a spec prefix, or null. Owned by the manager.
  Repository* get_repository(std::string_view prefix) const;
  const StatusStore& status_store() const { return status_store_; }
  const ModelIndex& index() const { return index_; }
  // A copy of the configured cache root.
  std::filesystem::path cache_root() const;
  // A copy of the configured download settings.
  DownloadConfig download_config() const;

  // <cache root>/.quorvex-staging/<model> and <cache root>/<model>; pure.
  static std::filesystem::path stage_dir_for(const std::filesystem::path& cache_root,
                                             const ModelSpec& spec);
  static std::filesystem::path local_model_dir_for(const std::filesystem::path& cache_root,
                                                   const ModelSpec& spec);

  // Refuses at once a stage root on another file system than the cache root
  // (require_stage_root_on_cache_file_system). Takes the stage's lock, waiting
  // (with one progress line on `out` naming the running variant when a
  // running download's row tells it, else the model, and until the sink asks
  // to stop) while another download of the model holds it. Refuses then,
  // before it fetches anything and leaving any stage as it is, a download
  // over a published directory this user may not read
  // (require_readable_model_dir), or whose publication could not set aside
  // what that directory holds (require_replaceable_model_dir). Then downloads the
  // spec into its stage directory (reusing a stage of the same identity,
  // replacing one of another), checks the files with one repair pass,
  // publishes the stage by rename in place of any older published directory
  // (publish_stage: a failed publication leaves that one whole), records the
  // applied set in the published sidecar (a write the cache refuses there is
  // a warning, held as StatusStore::hold_unwritten holds a row: the model is
  // published) and enters the model in the index. The pattern, stream,
  // settings, sink and token go unchanged to the repository. On failure after
  // the stage is prepared, the stage stays only when the error is retryable or
  // a write the cache refused (full, read-only, another user's:
  // VantorelError::keeps_fetched_files) and the stage still names `refined`.
  // A variant that names no model identity is refused before anything is
  // staged (unidentified_variant_error): the index build would remove it.
  // `refused_by_another_user`, when given, is set when the download failed
  // before it fetched anything because the rights of another user's stage or
  // published folder refused it (owned_by_another_user): a stage it may not
  // read, write or replace, a folder it may not read or set aside. Such a
  // failure changes nothing of that stage or folder. `selection`, when given,
  // names the files the download fetches (ListedSelection): the stage's
  // record says so before anything is fetched, so that what the stage keeps
  // is counted over them alone, and a new stage takes only those of the
  // folder's files. Without it the record names none.
  Result<DownloadOutcome> perform_download(
      std::string_view spec_text, const RefinedModelSpec& refined,
      const urn::MediaUrn& expected_pattern, OutputStream& out, const DownloadConfig& settings,
      const std::shared_ptr<VantorelProgressCallback>& progress, const Token& token,
      bool* refused_by_another_user = nullptr, const std::vector<std::string>* selection = nullptr);

  // A status row of `refined` that holds nothing readable is rebuilt Ready
  // from an intact published model of the identity, or else removed, with a
  // warning naming the file: what a download or a deletion does before it
  // looks at the row. A readable row, or none, is left as it is.
  Result<void> replace_damaged_row(const RefinedModelSpec& refined);

  // Marks `refined` Ready at the published directory, with the directory's
  // size, and its variant's files there as every byte downloaded, once its
  // row is recovered (recover_status_for_refined). A row left unsettled
  // there (another user's download of the variant, stopped part-way, whose
  // stage this user may not inspect) is left as it is.
  Result<void> record_download_ready(const RefinedModelSpec& refined,
                                     const std::filesystem::path& model_dir);

  // The published model of the spec when its sidecar records an applied set
  // and a model-spec URN, names a model identity and the variant the request
  // asks for, and the repository finds its files complete locally; none
  // otherwise, a sidecar that cannot be read included. The request is
  // answered only when it selects no file the folder lacks
  // (held_selection_covers: the filters the folder's selection was made
  // with, or the variant's own spec when the folder holds every file it
  // names) and the variant fits `expected_pattern` (when given); any other
  // request goes the long way, through refinement. Touches no network.
  Result<std::optional<LocalDownloadAnswer>> try_local_download_response(
      std::string_view spec_text,
      const std::optional<urn::MediaUrn>& expected_pattern = std::nullopt);

  // Whether every file of `applied` is in the spec's published directory and
  // passes the repository's check against the hub (which records what passes
  // in the directory's sidecar).
  Result<bool> holds_applied_files(std::string_view spec_text, const AppliedFilters& applied,
                                   const Token& token);

  // Writes `applied` into the sidecar of the spec's published directory, under
  // the stage's lock; a directory without a sidecar is an error. A set that
  // leaves out a file of the recorded one is not written (true all the same):
  // the record keeps naming every file the folder holds. False, writing
  // nothing, when a download of the model holds the lock (it may be publishing
  // another variant) or the sidecar names another variant than `held`: the
  // caller then downloads, waiting for that download as downloads do. A `held`
  // that names no model identity is refused.
  Result<bool> persist_applied_filters(std::string_view spec_text, const RefinedModelSpec& held,
                                       const AppliedFilters& applied);

  // perform_download with the status row kept: refuses a variant whose row is
  // Downloading (a live download elsewhere), that another request of this
  // process is downloading already, or whose identity lock another process
  // holds (a download holds it from before its Downloading row until its row
  // is final; a query holding it for an instant is waited out), clears a
  // stale cancel marker, writes a Downloading row, and ends it Ready (with
  // the directory's size, its files' bytes as every byte downloaded) or
  // Failed (with the error's text, its retryable flag and whether the stage
  // can be resumed). A download that another user's stage or folder refused
  // before it fetched anything (perform_download's refused_by_another_user),
  // or that leaves a stage of another user's it may not inspect, ends with
  // the row as it stood before it, byte for byte (no row when there was
  // none), unless a deletion of the variant asked it to stop meanwhile, whose
  // row stays; it answers its failure all the same. `progress` may be null;
  // it receives the recovery note and every report of the download. A variant
  // that names no model identity is refused before its row is touched.
  Result<DownloadOutcome> download_model_with_callback(
      std::string_view spec_text, const RefinedModelSpec& refined,
      const urn::MediaUrn& expected_pattern, OutputStream& out,
      const std::shared_ptr<VantorelProgressCallback>& progress, const Token& token);

  // Removes the spec's one refined variant from the cache: stage, published
  // directory, index entry, status row and cancel marker. A running download
  // of the variant (here or in another process) is first asked to stop
  // through its cancel marker and a Failed row, and awaited, polling every 50
  // milliseconds; one that finishes before it sees the request leaves a
  // published model, removed as any other. The removal then waits for the
  // stage's lock, so that no download of another variant publishes
  // meanwhile. Both waits together last at most 90 seconds; a removal that
  // gives up after stopping a download says so, the stopped download's files
  // staying. A status row that holds nothing readable is removed like any
  // other when nothing published backs it. Stops at the first error; what was
  // not yet removed stays. The published folder goes whole or not at all
  // (drop_local_model_dir_whole). A variant the cache holds nothing of (no
  // row, marker, stage, nor folder of its own) is removed at once, without a
  // write, whether or not the cache may be written.
  Result<void> remove_model(std::string_view spec_text,
                            const CancelWait& wait = CancelWait::real());

  // Removes the identity's status row, then its cancel marker.
  Result<void> untrack_refined_model(const RefinedModelSpec& refined);

  // Sweeps the staging area (every call), then builds the index from the
  // sidecars of the cache root (once), deleting directories whose sidecar is
  // unusable. A directory without any sidecar is not the store's, nor is one
  // whose sidecar names a model whose directory it is not (a copy): each is
  // skipped with a warning, and the scan leaves it as it is, like the Vek
  // cache directory.
  // The sweep removes only what the store made in the staging area: stale
  // stages (with a sidecar, or with their lock file beside them), temporary
  // files of writers that are gone, and in a stage it keeps, the temporary
  // sidecar files that stopped writers left there (abandoned_temps.h). Once
  // per manager it also removes such files of rows and cancel markers
  // (StatusStore::sweep_abandoned_temp_files). The user's files and folders,
  // and every symbolic link, stay, and no link is followed; the staging
  // folder itself may be a symbolic link. In each directory it indexes, the
  // scan removes temporary sidecar files whose writer process is gone; before
  // it, folders that a publication which died set aside are put back, or
  // removed when the publication had replaced them (settle_set_aside_entries).
  // A model folder or stage whose record this user may not read (another
  // user's, VantorelError::is_read_refused) is no damage: the scan leaves the
  // folder out of the index with a warning, the sweep leaves the stage as it
  // is, and neither tries to remove anything of it.
  Result<void> ensure_index_built();

  // Brings the identity's status row and stage directory in line after its
  // downloader died or finished; none when the identity has no row. Where
  // the stage is one this user may not inspect (another user's,
  // VantorelError::is_read_refused), neither the row nor the stage is
  // touched: the row of a download that is gone is answered Failed with the
  // figures it holds, no process and the reason, a Failed row that keeps its
  // stage as it stands, and `unsettled` (when given) receives the refusal,
  // told plainly (plain_if_unreadable), for a caller that would change the
  // model.
  Result<std::optional<DownloadStatus>> recover_status_for_refined(
      const std::filesystem::path& cache_root, const ModelSpec& spec,
      const RefinedModelSpec& refined, std::optional<VantorelError>* unsettled = nullptr);

  // The identity's current status: its recovered row, what is on disk and
  // the repository's availability check. A damaged local artifact is purged
  // once and the resolution starts again; the note tells of the purge. A
  // published directory whose sidecar names another variant is neither this
  // one's files nor its damage: not local, never purged for it. Writes no
  // sidecar. `settled`, when given, receives the row as this resolution's
  // last recovery left it (in memory too, where the cache would not take
  // it), also when a later step fails; none when there was no row or
  // recovery failed.
  Result<ResolvedStatus> get_download_status_for_refined_with_recovery_note(
      const RefinedModelSpec& refined, const Token& token,
      std::optional<DownloadStatus>* settled = nullptr);
  Result<DownloadStatus> get_download_status_for_refined(
      const RefinedModelSpec& refined, const Token& token,
      std::optional<DownloadStatus>* settled = nullptr);

  // The one refined variant of the spec; any other number of variants is an
  // error.
  Result<RefinedModelSpec> refine_single_status_target(std::string_view spec_text,
                                                       const Token& token);

  // The index entries, sorted by identity key.
  Result<std::vector<IndexEntry>> list_indexed_models();
  // Every identity known from the index or a status row, sorted by identity
  // key; a key that cannot be resolved is its row as the resolution settled
  // it (else as listed), marked with the error. The staging sweep and the
  // index build run once for the whole listing. The keys are resolved a few
  // at a time (those of one model folder one after another, in key order),
  // so that their hub reads run side by side. Once a hub read finds the hub
  // unreachable (no answer on any attempt), the listing's other hub reads
  // end at once and their keys fail with that read's error: the hub is
  // asked no more for this listing. A hub that answers, even with errors, is
  // asked for every key.
  Result<std::vector<DownloadStatus>> list_model_statuses(const Token& token);
  // The listed statuses whose model_type equals one of the names exactly.
  Result<std::vector<DownloadStatus>> list_compatible_model_statuses(
      const std::vector<std::string>& architectures, const Token& token);

  // The status of `refined` given its availability and its stored row.
  static DownloadStatus status_from_availability(RefinedModelSpec refined,
                                                 const ModelAvailability& availability,
                                                 std::optional<DownloadStatus> stored);

  // The repository's file selection for the spec.
  Result<FilterResolution> resolve_filters(std::string_view spec_text, const Token& token);
  // The selection a download of the spec for `pattern` makes: the spec's
  // filters over the files that fit the pattern (warnings go to `out`).
  Result<FilterResolution> resolve_download_filters(std::string_view spec_text,
                                                    const urn::MediaUrn& pattern, OutputStream& out,
                                                    const Token& token);

  // Removes the stage and the published directory of the spec, its index
  // entry, writes a fresh NotDownloaded row and clears the cancel marker, all
  // under the stage's lock. Returns the note it logged; none, removing
  // nothing, when a download or deletion of the model keeps the lock.
  Result<std::optional<std::string>> purge_local_artifact_for_refined(
      const std::filesystem::path& cache_root, const ModelSpec& spec,
      const RefinedModelSpec& refined, std::string_view reason);

  // The repository's files of the spec as a directory tree. When
  // check_availability finds the spec local, the entries its folder holds are
  // marked local at their paths there; otherwise none is, and a check that
  // fails is a warning, not a failure of the listing.
  Result<RepositoryContents> list_repository_contents(std::string_view spec_text,
                                                      const Token& token);
  // The published directory of the spec; "Model '{spec}' not available
  // locally" unless its sidecar can be read and names what it holds, and that
  // is this spec: the same repository model, and the selection the spec asks
  // for (the variant it was downloaded as, or any other whose files the
  // availability check finds all there). A folder without a readable sidecar,
  // whatever lies in it, or whose sidecar names no model identity, is not
  // available: the availability check finds the same. Consults neither the
  // index nor the status rows.
  Result<std::filesystem::path> get_model_path(std::string_view spec_text);
  // Whether the spec is complete in the cache root and reachable on its
  // repository; the configuration stays read-locked for the whole check.
  Result<ModelAvailability> check_availability(std::string_view spec_text, const Token& token);

 private:
  Result<std::pair<ModelSpec, Repository*>> spec_and_repository(std::string_view spec_text) const;
  Result<ModelAvailability> availability_for_refined(const RefinedModelSpec& refined,
                                                     const Token& token, std::stop_token stop = {});
  // get_download_status_for_refined_with_recovery_note without its
  // ensure_index_built, for a caller that has just run it (a listing, once
  // for all its keys). The repository's reads end when `stop` is stopped.
  Result<ResolvedStatus> resolve_status_after_index_build(const RefinedModelSpec& refined,
                                                          const Token& token,
                                                          std::optional<DownloadStatus>* settled,
                                                          std::stop_token stop);
  Result<void> cleanup_staging_dirs(const std::filesystem::path& cache_root);
  // Whether the stage may hold what is not `refined`'s: its sidecar names
  // another identity (all variants of a model share one stage path, and such
  // a stage holds the bytes of that variant; only that variant's own
  // recovery, or a download that takes the stage's lock to stage another
  // variant, replaces it), or this user may not read it (another user's
  // stage, which may hold a download its owner resumes).
  bool stage_held_by_other_variant(const std::filesystem::path& stage,
                                   const RefinedModelSpec& refined) const;
  // drop_stage_dir_if_present, unless a download holds the stage's lock (not
  // asked when the caller is that holder) or the stage may hold what is not
  // `refined`'s (stage_held_by_other_variant). A symbolic link at the stage's
  // path, dangling or not, holds no variant's bytes: it goes as an entry
  // (drop_stage_link).
  Result<void> drop_own_stage_dir(const std::filesystem::path& stage,
                                  const RefinedModelSpec& refined,
                                  bool stage_lock_held_here = false) const;
  // Whether the cache holds nothing of the variant: no status row or cancel
  // marker (nor anything unreadable at their paths), nothing at the stage's
  // path, and a published folder that is absent or another variant's.
  bool holds_nothing_of(const RefinedModelSpec& refined, const std::filesystem::path& stage,
                        const std::filesystem::path& model_dir) const;
  Result<IndexModels> scan_cache_root(const std::filesystem::path& cache_root) const;
  // Sets the local fields of a listed row that could not be resolved live
  // (state Ready, local_available, local_path, size_bytes) to what the
  // variant's folder shows without the hub, judged as the path lookup judges
  // it: a variant whose files the folder does not hold is neither Ready nor
  // local. Leaves them as stored when the folder cannot tell. Reads only.
  void judge_local_fields_by_folder(DownloadStatus& status) const;
  // The local fields alone, as judge_local_fields_by_folder sets them; false,
  // leaving them as they are, when the folder cannot tell. Reads only.
  bool set_local_fields_by_folder(DownloadStatus& status) const;
  // Shows in the row of a download of the variant that waits beside its
  // folder (waiting_addition_spec) what the folder holds of the variant, as
  // `held`, the selection the folder holds, sees it: local_available,
  // local_path and size_bytes, and Ready unless the download runs. The
  // figures and the resume fields stay the download's. Nothing changes when
  // the folder does not hold `held`'s files. Reads only.
  void show_held_folder(DownloadStatus& status, const RefinedModelSpec& held) const;
  // The spec of a stopped download of `held`'s variant that adds files to
  // its folder and waits in the stage (waiting_addition), when it is another
  // spec than `held`'s; none otherwise. Reads only.
  std::optional<RefinedModelSpec> waiting_addition_spec(const RefinedModelSpec& held) const;
  // Sets the byte figures of a resolved row to what the cache holds of its
  // variant: a Ready row counts the variant's files in its folder (its
  // local_path, else `model_dir`; DownloadStatus::count_held_files), a
  // NotDownloaded or Unavailable row what the variant's `stage` keeps
  // (kept_stage: 0 when it keeps nothing); the rows of running and failed
  // downloads keep theirs. A folder or stage that cannot be walked leaves the
  // figures as they were. Reads only.
  void count_cached_bytes(DownloadStatus& status, const std::filesystem::path& model_dir,
                          const std::filesystem::path& stage) const;
  // What a download of `refined` counts from its first moment: the bytes its
  // `stage` keeps of the files its selection names (kept_stage over
  // `listed->files`, or over the selection the stage's record names when the
  // download cannot tell its own), of its own total: `listed->total`, the
  // bytes of those files as the hub lists them, or else the total its
  // variant's stored row `earlier` knew, where that row is of the same spec
  // (a stopped download's: another spec's row, the folder's Ready one say,
  // counts another selection). A total below the kept bytes is no longer the
  // download's (its files changed on the hub) and is not taken. A stage that
  // cannot be walked counts nothing here; the download itself meets what is
  // wrong with it. Reads only.
  static DownloadStart download_start(const std::filesystem::path& stage,
                                      const RefinedModelSpec& refined,
                                      const std::optional<DownloadStatus>& earlier,
                                      const ListedSelection* listed);
  // After `own`'s download published over the model's folder, or its deletion
  // removed it: the rows of the model's other variants stop claiming files
  // that were there. Replaced, a row that claims the folder keeps its history
  // but is no longer Ready nor local; removed, a row goes, unless the stage
  // still holds its variant's partial files. A running download's row is left
  // as it is. Called under the stage's lock; failures are logged, not
  // returned: the folder has changed whatever the rows say.
  void settle_rows_of_other_variants(const ModelSpec& spec, const RefinedModelSpec& own,
                                     const std::filesystem::path& model_dir,
                                     const std::filesystem::path& stage, FolderChange change);
  // Whether a published folder of the variant, found short of what a status
  // asked for, is damaged: when the files it records are missing or changed,
  // or (unless it holds another file selection of the variant,
  // `other_selection`) when its record cannot be read. A folder whose files
  // all stand but that the check could not vouch for (entries not verified,
  // or a selection asking for a file the folder never held) is kept: a later
  // download fetches what it lacks.
  Result<bool> own_files_damaged(const std::filesystem::path& model_dir, const ModelSpec& spec,
                                 bool other_selection);
  // When the identity's status file holds no readable row: rebuilds it Ready
  // from the published folder when that holds the identity and passes the
  // local check; removes it (and the cancel marker) when the folder holds the
  // identity but the check cannot vouch for it (the folder is then judged as
  // without a row), or, with nothing of the identity published, when
  // `discard`; so that the caller finds no row. A warning names the file.
  // True when the row was rebuilt or removed.
  Result<bool> repair_damaged_row(const std::filesystem::path& cache_root, const ModelSpec& spec,
                                  const RefinedModelSpec& refined, bool discard);

  StatusStore status_store_;
  ProcessProbe probe_;
  RenameFn rename_;
  mutable std::shared_mutex config_mu_;
  Config config_ GUARDED_BY(config_mu_);
  std::map<std::string, std::unique_ptr<Repository>, std::less<>> repositories_;
  ModelIndex index_;
  // The stages the staging sweep has told it may not inspect: each is told
  // once per manager (one request), though the sweep runs on every call.
  std::mutex told_mu_;
  std::set<std::filesystem::path> told_unreadable_stages_ GUARDED_BY(told_mu_);
  // Whether this manager has swept the status and cancel folders' abandoned
  // temporary files: they hold a file per variant ever tracked, so they are
  // swept once per request, not on every status resolution.
  std::atomic<bool> status_temps_swept_{false};
};

}  // namespace cartridge
