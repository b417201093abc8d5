// StatusStore: the status rows and cancel markers of tracked model artifacts,
// kept as files under the model cache root and shared by every process that
// uses that root.
//
//   <cache root>/.quorvex-download-status/<sha256 of identity key>.json
//       one DownloadStatus, pretty JSON, no trailing newline
//   <cache root>/.quorvex-download-cancel/<sha256 of identity key>.cancel
//       the cancellation reason, exactly the bytes given
//
// The store holds no state in memory: every operation reads and writes the
// files directly, on the calling thread. Files are replaced whole through a
// temporary file beside them and a rename, so readers in other processes see
// an old or a new complete file; a failed or interrupted write leaves the old
// file intact (and possibly a "*.tmp" leftover, which every reader ignores and
// sweep_abandoned_temp_files removes once its writer is gone).
// Read-modify-write operations are not atomic across processes: the last
// rename wins.
//
// Absence is never an error: a missing row or marker reads as none, a missing
// status directory lists as empty, deleting a missing row succeeds.
//
// A row claiming Downloading counts as a running download only while its
// download still runs: its process exists and it holds the identity's
// download lock exclusively, which the kernel frees when that process ends,
// whatever id the system later hands out again. Readers that settle or revise
// a row hold that lock shared, so that queries settling one row at once never
// take one another for the download. A row whose download is gone is turned
// into a Failed row "download process exited before completion" when read
// through read_resolved_by_identity, and the file is rewritten.
//
// A plain copyable value; copies may be used from several threads at once.
// Building one creates nothing on disk. Every failure is a FileSystem error,
// except a row whose refined canonical_spec does not parse as a model spec,
// which has no identity and is refused with the model-spec error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cartridge/model/error.h"
#include "cartridge/model/progress.h"
#include "cartridge/model/refined_model_spec.h"
#include "cartridge/store/download_status.h"
#include "cartridge/store/file_io.h"
#include "cartridge/store/file_lock.h"
#include "cartridge/store/unwritten_records.h"
#include "common/result.h"

namespace cartridge {

// The text of a row failed by the dead-process rule.
inline constexpr std::string_view kDownloadProcessExited =
    "download process exited before completion";
// The text of a row failed on the user's request; such a row is never
// overwritten by progress or readiness.
inline constexpr std::string_view kDownloadCancelledByUser = "download cancelled by user";

// Whether a process with this id exists; replaced in tests.
using ProcessProbe = std::function<bool(uint32_t pid)>;

// The SHA-256 of the key's bytes, 64 lowercase hexadecimal characters.
std::string spec_hash(std::string_view identity_key);

// False without an id; otherwise whether the process exists (one of another
// user counts as existing).
bool process_is_alive(std::optional<uint32_t> pid);

// What revise_row_unless_downloading does with the row it read.
enum class RowRevision {
  kKeep,    // leave the file as it is
  kWrite,   // write the row as revised
  kRemove,  // remove the row and the identity's cancel marker
};

// What settle_gone_download does with the row its `settle` settled.
enum class SettledRow {
  kWrite,       // write it (or hold it, where the cache will not take it)
  kAnswerOnly,  // leave the file as it is: the row stands for this answer
                // alone, and a later reader settles the row again
};

// What a download's row counts from its first moment, before the download
// reports any byte: the bytes its stage already keeps of the variant, which it
// resumes rather than fetches, and the variant's total where an earlier
// download of it learnt that.
struct DownloadStart {
  uint64_t kept_bytes = 0;
  std::optional<uint64_t> total_bytes;
};

// A status file as one read found it: the row it held and its bytes as read,
// or no row and no bytes when there was no file.
struct StoredRow {
  std::optional<DownloadStatus> row;
  std::string bytes;
};

class StatusStore {
 public:
  template <typename T>
  using Result = common::Result<T, VantorelError>;

  // A store under cache_root that probes processes through the platform.
  explicit StatusStore(const std::filesystem::path& cache_root);
  // Same, with the process probe and a hook run between writing a temporary
  // file and renaming it over its target (empty: none).
  StatusStore(const std::filesystem::path& cache_root, ProcessProbe probe,
              BeforeRenameHook before_rename = {});

  const std::filesystem::path& status_dir() const { return status_dir_; }
  const std::filesystem::path& cancel_dir() const { return cancel_dir_; }

  std::filesystem::path status_path_for_identity(std::string_view key) const;
  std::filesystem::path cancel_path_for_identity(std::string_view key) const;
  // <cache root>/.quorvex-staging/<spec_hash of key>.lock: held exclusively
  // (FileLock) by the one tracked download of the identity, in any process,
  // from before it writes its Downloading row until the row is final.
  std::filesystem::path download_lock_path_for_identity(std::string_view key) const;

  // Whether a Downloading row stands for a download that still runs: its
  // process exists and a download holds the identity's download lock. False
  // for a row in any other state.
  bool download_is_live(const DownloadStatus& row) const;
  // Whether a download, in this process or another, holds the identity's
  // download lock now; the shared holds of readers do not count.
  bool download_lock_held(std::string_view key) const;

  // Settles the identity's row when it claims a download that no longer runs:
  // with the download lock held shared (when its file exists; none is
  // created) so that no download begins or ends meanwhile, reads the row
  // again and, when it is still a Downloading row that is not live, applies
  // `settle` to it and writes it, unless `settle` answers kAnswerOnly.
  // Readers settling the row at once each do so, whether the cache takes
  // their writes or not. Returns the row as it stands afterwards (none when
  // there is none); a row that is live, or in another state, is returned
  // unwritten. When the cache refuses the write (hold_unwritten), or `settle`
  // keeps it unwritten, the settled row is returned all the same: it stands
  // for this command's answer.
  Result<std::optional<DownloadStatus>> settle_gone_download(
      std::string_view key, const std::function<Result<SettledRow>(DownloadStatus&)>& settle) const;

  // Revises the identity's row unless a download of it runs: with the
  // identity's download lock held shared (when its file exists; none is
  // created), reads the row and does with it what `revise` answers, after
  // `revise` has changed it. A row whose identity lock a download holds, and
  // a live Downloading row, are left as they are; no row, nothing happens.
  Result<void> revise_row_unless_downloading(
      std::string_view key, const std::function<RowRevision(DownloadStatus&)>& revise) const;

  // Writes and returns a fresh Downloading row owned by this process, counting
  // from its first moment what `start` says (nothing, by default): both flags
  // false, started and updated now. Any stored row of the same identity is
  // overwritten unread.
  Result<DownloadStatus> begin_download(std::string model_spec, RefinedModelSpec refined,
                                        DownloadStart start = {}) const;

  // The stored row (or, when none is stored, `current`) with the progress of
  // `info` applied (a report without a total keeps the row's), owned by this
  // process, written (not flushed to stable storage) and returned. While a
  // cancel marker exists, or when the stored row is Failed with
  // "download cancelled by user", the stored row is returned unchanged and
  // nothing is written; a marker without a stored row is an error.
  Result<DownloadStatus> update_progress(const DownloadStatus& current,
                                         const ProgressInfo& info) const;

  // As update_progress, applying DownloadStatus::mark_ready instead. A given
  // `held_bytes` (the bytes of the variant's files in its folder) becomes the
  // row's downloaded_bytes and total_bytes (DownloadStatus::count_held_files),
  // in place of what the transfer last counted.
  Result<DownloadStatus> mark_ready(const DownloadStatus& current, std::filesystem::path local_path,
                                    std::optional<uint64_t> size_bytes,
                                    std::optional<uint64_t> held_bytes = std::nullopt) const;

  // The stored row (or `current` when none is stored) marked Failed, written
  // and returned. No cancel-marker check: this always overwrites. A given
  // `kept_bytes` (what the stage keeps for the next download) replaces the
  // row's downloaded_bytes.
  Result<DownloadStatus> mark_failed(const DownloadStatus& current, std::string message,
                                     bool retryable, bool resume_available,
                                     std::optional<uint64_t> kept_bytes = std::nullopt) const;

  // The stored row as it is, or none. A row that cannot be read carries the
  // system's error (VantorelError::is_read_refused tells another user's).
  Result<std::optional<DownloadStatus>> read_by_identity(std::string_view key) const;
  // read_by_identity, with the file's bytes as read: what put_back puts back.
  Result<StoredRow> read_stored_by_identity(std::string_view key) const;

  // Puts the identity's status file back as `stored` found it: its bytes
  // written whole (through a temporary file and a rename, as write does), or,
  // when there was no file, the file removed. The cancel marker stays as it
  // is.
  Result<void> put_back(std::string_view key, const StoredRow& stored) const;

  // When something stands at the identity's status file but holds no row:
  // the failure as read_by_identity reports it, for a file that cannot be read
  // for good (a directory in its place, a loop of links) or that holds no row
  // (empty, not JSON, fields missing). None when the row reads, when there is
  // no file, when reading failed for a passing reason (out of descriptors or
  // memory, an I/O error), and when the system refuses this user the read
  // (another user's row: no damage, VantorelError::is_read_refused).
  std::optional<std::string> damaged_row(std::string_view key) const;

  // The stored row after the dead-process rule, or none. When the rule
  // applies and rewriting the row fails, that error is returned.
  Result<std::optional<DownloadStatus>> read_resolved_by_identity(std::string_view key) const;

  // Every stored row, as stored (no dead-process rule), sorted by identity
  // key bytes, one per identity (the first met in directory order). Only
  // files named <64 lowercase hex>.json are read; one that cannot be read or
  // parsed is left out with a warning naming it, so that one damaged row
  // hides no other model (read_by_identity still reports its fault).
  Result<std::vector<DownloadStatus>> list_statuses() const;

  // Replaces the row's file (named by the identity of row.refined).
  Result<void> write(const DownloadStatus& row) const;

  // Whether a failed write of `row` was refused by the cache (full,
  // read-only, not the user's: VantorelError::is_write_refused); if so, the
  // row stands in memory for this command, and the first such failure of
  // each row is told on standard error (UnwrittenRecords). Copies of a store
  // share what was told.
  bool hold_unwritten(const DownloadStatus& row, const VantorelError& error) const;
  // What hold_unwritten does, for other records of the cache (a stage, a
  // sidecar): `record` names it, and `consequence` says what the command does
  // instead of writing it.
  bool hold_unwritten(
      const std::string& record, const VantorelError& error,
      std::string_view consequence = UnwrittenRecords::kAnswersFromWhatItRead) const;

  // write, unless the cache refuses it (hold_unwritten): then the row stands
  // in memory only, and this succeeds.
  Result<void> write_or_hold(const DownloadStatus& row) const;

  // Removes the temporary files of rows and cancel markers that writers which
  // are gone left in the status and cancel folders (abandoned_temps.h: a
  // living writer's file, and one too fresh to tell, stay). Never fails: what
  // cannot be removed stays for a later sweep.
  void sweep_abandoned_temp_files() const;

  // Removes the row's file, then its cancel marker. When the file cannot be
  // removed the marker stays.
  Result<void> delete_status(const DownloadStatus& row) const;

  // Writes (or replaces) the marker with exactly these bytes.
  Result<void> request_cancel_by_identity(std::string_view key, std::string_view reason) const;
  // The marker's text, untrimmed, or none; a marker that is not UTF-8 is an
  // error.
  Result<std::optional<std::string>> cancel_reason_by_identity(std::string_view key) const;
  Result<void> clear_cancel_by_identity(std::string_view key) const;

  // Whether the identity's download has been asked to stop, read from the
  // files now: the marker's text, whatever it says; else
  // "download cancelled by user" when the stored row is Failed with exactly
  // that text; else none. A file that cannot be read counts as no request.
  std::optional<std::string> cancel_requested(std::string_view key) const;

 private:
  // The identity's download lock as a reader of its row finds it: `busy`
  // when a download holds it (its row is its own); else `held`, a shared
  // hold taken here, unless there is no lock file (none is made) or it cannot
  // be opened.
  struct IdentityGuard {
    bool busy = false;
    std::optional<FileLock> held;
  };
  IdentityGuard guard_identity(std::string_view key) const;

  Result<DownloadStatus> guarded_update(const DownloadStatus& current,
                                        const std::function<void(DownloadStatus&)>& change,
                                        Durability durability) const;
  Result<void> write_row(const DownloadStatus& row, Durability durability) const;
  // Replaces the identity's status file with `text`, as write_row does.
  Result<void> replace_row_file(std::string_view key, const std::string& text,
                                Durability durability) const;
  // Removes the identity's status file; one that is not there is no failure.
  Result<void> remove_row_file(std::string_view key) const;

  std::filesystem::path status_dir_;
  std::filesystem::path cancel_dir_;
  std::filesystem::path lock_dir_;
  ProcessProbe probe_;
  BeforeRenameHook before_rename_;
  std::shared_ptr<UnwrittenRecords> unwritten_ = std::make_shared<UnwrittenRecords>();
};

}  // namespace cartridge
