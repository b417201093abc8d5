// Removal of one model variant from the cache, stopping its download first.
//
// The deleter and a downloader (in this process or another) coordinate only
// through files: the deleter writes the cancel marker and a Failed row, the
// downloader's status-tracking sink sees them and aborts its transfer, and
// the deleter polls the row until it shows the cancellation. The removal
// itself runs under the stage's lock, which every download of the model holds
// while it stages and publishes, so that it never meets a publication half
// done.
#include <thread>
#include <utility>

#include "cartridge/base/diagnostics.h"
#include "cartridge/base/unicode_text.h"
#include "cartridge/manager/model_dirs.h"
#include "cartridge/manager/model_manager.h"
#include "cartridge/repository/model_dir_name.h"
#include "cartridge/store/file_lock.h"
#include "cartridge/store/model_state.h"

namespace cartridge {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds kCancelPollPeriod{50};
constexpr std::chrono::seconds kCancelDeadline{90};

bool blank(const std::optional<std::string>& message) {
  return !message || trim_unicode_white_space(*message).empty();
}

bool names_cancellation(const std::optional<std::string>& message) {
  return message && message->find(kDownloadCancelledByUser) != std::string::npos;
}

}  // namespace

CancelWait CancelWait::real() {
  return {[] { return std::chrono::steady_clock::now(); },
          [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }};
}

namespace {

template <typename T>
using Result = common::Result<T, VantorelError>;

// Takes the stage's lock, which a download of any variant of the model holds
// while it stages and publishes, so that a removal never interleaves with a
// publication. Waits, polling, until `deadline`, which the wait for a stopped
// download shares; none when the cache root does not exist (nothing can be
// staging there). `stopped_download` says whether this removal stopped a
// download of the variant before, whose files then stay when it gives up.
Result<std::optional<FileLock>> lock_for_removal(std::string_view spec_text,
                                                 const fs::path& cache_root, const fs::path& stage,
                                                 const CancelWait& wait,
                                                 std::chrono::steady_clock::time_point deadline,
                                                 bool stopped_download) {
  if (!path_exists_following_links(cache_root)) return std::optional<FileLock>();
  if (auto created = create_stage_root(stage); !created.ok()) {
    return common::err(std::move(created).error());
  }
  bool told = false;
  for (;;) {
    auto lock = FileLock::try_lock(stage_lock_path(stage));
    if (!lock.ok()) return common::err(std::move(lock).error());
    if (lock->has_value()) return std::move(*lock);
    const auto now = wait.now();
    if (now >= deadline) {
      if (stopped_download) {
        return common::err(fs_error(
            "Cannot remove '" + std::string(spec_text) + "' now: its download was stopped, but " +
            "a download of the model has kept its folder busy until the " +
            std::to_string(kCancelDeadline.count()) + "-second limit; the stopped download's " +
            "files were not removed, try again once that download has finished"));
      }
      return common::err(fs_error("Cannot remove '" + std::string(spec_text) +
                                  "' now: a download of the model has kept " +
                                  "its folder busy for " + std::to_string(kCancelDeadline.count()) +
                                  " seconds; nothing was removed, try again once it has finished"));
    }
    if (!told) {
      const auto left = std::chrono::ceil<std::chrono::seconds>(deadline - now);
      emit_diagnostic(DiagnosticLevel::kInfo, "cartridge::manager",
                      "Waiting up to " + std::to_string(left.count()) +
                          " seconds for a download of the model to leave its folder before "
                          "removing '" +
                          std::string(spec_text) + "'");
      told = true;
    }
    wait.sleep(kCancelPollPeriod);
  }
}

// Takes back, unless disarmed, the request to stop that a deletion wrote: a
// deletion that fails (a row it may not write, a download that would not
// stop, a folder it could not remove) must not leave its cancel marker, which
// would stop every later download of the variant.
class CancelRequestGuard {
 public:
  CancelRequestGuard(const StatusStore& store, std::string key)
      : store_(store), key_(std::move(key)) {}
  CancelRequestGuard(const CancelRequestGuard&) = delete;
  CancelRequestGuard& operator=(const CancelRequestGuard&) = delete;
  ~CancelRequestGuard() {
    if (!armed_) return;
    auto cleared = store_.clear_cancel_by_identity(key_);
    if (!cleared.ok()) {
      emit_diagnostic(DiagnosticLevel::kWarn, "cartridge::manager",
                      "Cannot take back the request to stop a download after a failed "
                      "deletion: " +
                          cleared.error().to_string());
    }
  }
  void arm() { armed_ = true; }
  void disarm() { armed_ = false; }

 private:
  const StatusStore& store_;
  std::string key_;
  bool armed_ = false;
};

// Whether something stands at the path, a symbolic link included; a path
// that cannot be looked at counts as one where something may stand.
bool something_at(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

}  // namespace

bool ModelManager::holds_nothing_of(const RefinedModelSpec& refined, const fs::path& stage,
                                    const fs::path& model_dir) const {
  const std::string key = refined.identity_key();
  if (something_at(status_store_.status_path_for_identity(key)) ||
      something_at(status_store_.cancel_path_for_identity(key)) || something_at(stage)) {
    return false;
  }
  const DirHolding holding = model_dir_holding(model_dir, refined);
  return holding == DirHolding::kAbsent || holding == DirHolding::kOther;
}

ModelManager::Result<void> ModelManager::remove_model(std::string_view spec_text,
                                                      const CancelWait& wait) {
  auto refined = refine_single_status_target(spec_text, std::nullopt);
  if (!refined.ok()) return common::err(std::move(refined).error());
  auto spec = ModelSpec::from_string(spec_text);
  if (!spec.ok()) return common::err(VantorelError(std::move(spec).error()));
  const fs::path root = cache_root();
  // A row that holds nothing readable is no download to stop: with nothing
  // published behind it, it goes like any other row.
  if (auto replaced = replace_damaged_row(*refined); !replaced.ok()) {
    return common::err(std::move(replaced).error());
  }
  auto resolved = get_download_status_for_refined_with_recovery_note(*refined, std::nullopt);
  if (!resolved.ok()) return common::err(std::move(resolved).error());
  // A gone download whose stage this user may not inspect is another user's
  // to resume or remove.
  if (resolved->unsettled) return common::err(std::move(*resolved->unsettled));
  const DownloadStatus& row = resolved->status;

  const fs::path stage = stage_dir_for(root, *spec);
  const fs::path model_dir = row.local_path ? *row.local_path : local_model_dir_for(root, *spec);
  // With nothing of the variant anywhere there is nothing to stop or remove,
  // and nothing to write: a cache that refuses writes answers it as well.
  if (holds_nothing_of(*refined, stage, model_dir)) {
    index_.remove(spec_text);
    return {};
  }

  // One bound covers both waits: for a running download to stop, then for the
  // stage's lock.
  const auto deadline = wait.now() + kCancelDeadline;
  const bool stopping = row.state == ModelState::Downloading;
  CancelRequestGuard cancel_request(status_store_, refined->identity_key());
  if (stopping) {
    const std::string key = row.identity_key();
    if (auto marked = status_store_.request_cancel_by_identity(key, kDownloadCancelledByUser);
        !marked.ok()) {
      return common::err(std::move(marked).error());
    }
    cancel_request.arm();
    if (auto failed =
            status_store_.mark_failed(row, std::string(kDownloadCancelledByUser), false, false);
        !failed.ok()) {
      return common::err(std::move(failed).error());
    }
    for (;;) {
      if (wait.now() >= deadline) {
        return common::err(VantorelError(VantorelError::DownloadFailed{
            std::string(spec_text),
            "Timed out waiting for active download to stop after user cancellation"}));
      }
      wait.sleep(kCancelPollPeriod);
      auto current = status_store_.read_resolved_by_identity(key);
      if (!current.ok()) return common::err(std::move(current).error());
      // Another deletion of the variant saw the download stop and removed the
      // row; what may be left goes below, under the stage's lock, which no
      // download of the model holds then.
      if (!current->has_value()) break;
      const DownloadStatus& seen = **current;
      // The download finished before it saw the request to stop: the model is
      // published, and goes below as any published model does.
      if (seen.state == ModelState::Ready) break;
      const bool cancelled = names_cancellation(seen.error_message);
      if (seen.state == ModelState::Downloading ||
          (seen.state == ModelState::Failed && blank(seen.error_message) && !cancelled)) {
        continue;
      }
      // Our own Failed row is no answer: while its download runs (it holds
      // the identity's download lock until its row is final), it may still be
      // writing, and once the row and the marker are gone below it would find
      // nothing telling it to stop and publish the model again. Its answer is
      // its own Failed row, whose text wraps the reason.
      if (seen.state == ModelState::Failed && seen.error_message == kDownloadCancelledByUser &&
          status_store_.download_lock_held(key)) {
        continue;
      }
      if (cancelled) break;
      return common::err(VantorelError(VantorelError::DownloadFailed{
          std::string(spec_text),
          "Active download did not terminate with user cancellation; final state was " +
              std::string(model_state_name(seen.state)) + " (" +
              seen.error_message.value_or("no error message") + ")"}));
    }
  }

  auto lock = lock_for_removal(spec_text, root, stage, wait, deadline, stopping);
  if (!lock.ok()) return common::err(std::move(lock).error());
  if (auto dropped = drop_own_stage_dir(stage, *refined, /*stage_lock_held_here=*/true);
      !dropped.ok()) {
    return common::err(std::move(dropped).error());
  }
  // The published directory may hold another variant of the model, which is
  // not this removal's to take.
  const DirHolding holding = model_dir_holding(model_dir, *refined);
  const bool folder_removed = holding != DirHolding::kAbsent && holding != DirHolding::kOther;
  if (folder_removed) {
    // Whole or not at all: a folder this user may not empty (another
    // member's, in a cache with the sticky bit) stays its owner's model.
    if (auto dropped = drop_local_model_dir_whole(model_dir); !dropped.ok()) {
      return common::err(std::move(dropped).error());
    }
    // The model's own folder gone, no variant of it is held any more.
    if (model_dir == local_model_dir_for(root, *spec)) {
      settle_rows_of_other_variants(*spec, *refined, model_dir, stage, FolderChange::kRemoved);
    }
  }
  index_.remove(spec_text);
  if (auto untracked = untrack_refined_model(*refined); !untracked.ok()) {
    return common::err(std::move(untracked).error());
  }
  cancel_request.disarm();
  return status_store_.clear_cancel_by_identity(refined->identity_key());
}

}  // namespace cartridge
