#include "cartridge/store/status_store.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <utility>

#include "cartridge/base/diagnostics.h"
#include "cartridge/base/unicode_text.h"
#include "cartridge/model/model_spec.h"
#include "cartridge/store/abandoned_temps.h"
#include "cartridge/store/cache_layout.h"
#include "cartridge/store/file_lock.h"
#include "cartridge/store/own_folders.h"
#include "cartridge/store/unix_time.h"
#include "common/sha256.h"
#include "platform/fs_space.h"
#include "platform/process_liveness.h"

namespace cartridge {
namespace {

namespace fs = std::filesystem;

template <typename T>
using Result = common::Result<T, VantorelError>;

constexpr std::string_view kStatusDirName = ".quorvex-download-status";
constexpr std::string_view kCancelDirName = ".quorvex-download-cancel";
// The names temporary files start with when the target's own is unusable.
constexpr std::string_view kStatusFallbackName = "status.json";
constexpr std::string_view kCancelFallbackName = "cancel";

// Shared by status writes and cancel-marker writes; only uniqueness matters.
std::atomic<uint64_t> status_write_counter{0};

std::string error_text(const std::error_code& ec) { return platform::errno_text(ec.value()); }

// The identity key, or the model-spec error when canonical_spec does not
// parse (a row in that state names no artifact).
Result<std::string> identity_of(const RefinedModelSpec& refined) {
  auto spec = ModelSpec::from_string(refined.canonical_spec);
  if (!spec.ok()) return common::err(VantorelError(std::move(spec).error()));
  return refined.identity_key();
}

bool has_metadata(const fs::path& path) { return platform::path_has_metadata(path.native()); }

bool is_lower_hex_64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool is_status_file_name(const fs::path& path) {
  return path.extension() == ".json" && is_lower_hex_64(path.stem().native());
}

// Whether `name` is one the store writes in its folder: "<64 hex><suffix>",
// or the fallback name that stands for a target without a usable one.
bool names_store_file(std::string_view name, std::string_view suffix, std::string_view fallback) {
  return name == fallback ||
         (name.ends_with(suffix) && is_lower_hex_64(name.substr(0, name.size() - suffix.size())));
}

// A status file that cannot be read, in read_by_identity's words.
std::string read_failure(const fs::path& path, const FileReadError& error) {
  return "Failed to read download status at " + path.string() + ": " + error.text();
}

// The parse failure of a status file's content, in read_by_identity's words.
std::string parse_failure(const fs::path& path, const common::json::Error& error) {
  return "Failed to parse download status at " + path.string() + ": " + error.to_string();
}

void skip_unreadable_row(const std::string& fault) {
  emit_diagnostic(DiagnosticLevel::kWarn, "cartridge::status_store",
                  fault + "; the row is left out of the listing");
}

}  // namespace

std::string spec_hash(std::string_view identity_key) { return common::sha256_hex(identity_key); }

bool process_is_alive(std::optional<uint32_t> pid) {
  return pid.has_value() && platform::process_exists(*pid);
}

StatusStore::StatusStore(const fs::path& cache_root)
    : StatusStore(cache_root, [](uint32_t pid) { return platform::process_exists(pid); }) {}

StatusStore::StatusStore(const fs::path& cache_root, ProcessProbe probe,
                         BeforeRenameHook before_rename)
    : status_dir_(cache_root / kStatusDirName),
      cancel_dir_(cache_root / kCancelDirName),
      lock_dir_(cache_root / kStagingDirName),
      probe_(std::move(probe)),
      before_rename_(std::move(before_rename)) {}

fs::path StatusStore::status_path_for_identity(std::string_view key) const {
  return status_dir_ / (spec_hash(key) + ".json");
}

fs::path StatusStore::cancel_path_for_identity(std::string_view key) const {
  return cancel_dir_ / (spec_hash(key) + ".cancel");
}

fs::path StatusStore::download_lock_path_for_identity(std::string_view key) const {
  return lock_dir_ / (spec_hash(key) + ".lock");
}

bool StatusStore::download_lock_held(std::string_view key) const {
  return FileLock::is_held(download_lock_path_for_identity(key));
}

bool StatusStore::download_is_live(const DownloadStatus& row) const {
  if (row.state != ModelState::Downloading) return false;
  if (!row.process_id || !probe_(*row.process_id)) return false;
  // Process ids come round again (a reboot, a restarted container, time):
  // the lock, which ends with its holder, tells whether the download itself
  // still runs.
  auto key = identity_of(row.refined);
  return key.ok() && download_lock_held(*key);
}

StatusStore::IdentityGuard StatusStore::guard_identity(std::string_view key) const {
  // Under a shared hold no download of the identity can begin (and write a
  // fresh row that the holder would overwrite) or end (and write its final
  // row after the holder's look). Other readers settling the same row hold it
  // with this one: a download alone holds it exclusively, so a reader at
  // work is never taken for one. Every download creates the lock file before
  // it writes its row; without one there is nothing to take, and none is made
  // here.
  IdentityGuard guard;
  const fs::path lock_path = download_lock_path_for_identity(key);
  if (!has_metadata(lock_path)) return guard;
  auto taken = FileLock::try_lock_shared(lock_path);
  if (!taken.ok()) return guard;
  guard.busy = !taken->has_value();
  guard.held = std::move(*taken);
  return guard;
}

Result<std::optional<DownloadStatus>> StatusStore::settle_gone_download(
    std::string_view key, const std::function<Result<SettledRow>(DownloadStatus&)>& settle) const {
  IdentityGuard guard = guard_identity(key);
  // A download holds it: whatever row it has written stands.
  if (guard.busy) return read_by_identity(key);
  auto row = read_by_identity(key);
  if (!row.ok() || !row->has_value()) return row;
  DownloadStatus& r = **row;
  if (r.state != ModelState::Downloading) return row;
  // Holding the lock here, no download of the identity runs, whatever process
  // its row names. Without it (no lock file, or one that cannot be opened)
  // the row is judged as it stands.
  if (!guard.held && download_is_live(r)) return row;
  auto settled = settle(r);
  if (!settled.ok()) return common::err(std::move(settled).error());
  if (*settled == SettledRow::kAnswerOnly) return row;
  if (auto w = write_or_hold(r); !w.ok()) return common::err(std::move(w).error());
  return row;
}

Result<void> StatusStore::revise_row_unless_downloading(
    std::string_view key, const std::function<RowRevision(DownloadStatus&)>& revise) const {
  IdentityGuard guard = guard_identity(key);
  if (guard.busy) return {};
  auto row = read_by_identity(key);
  if (!row.ok()) return common::err(std::move(row).error());
  if (!row->has_value()) return {};
  DownloadStatus& r = **row;
  if (!guard.held && download_is_live(r)) return {};
  switch (revise(r)) {
    case RowRevision::kKeep:
      return {};
    case RowRevision::kWrite:
      return write(r);
    case RowRevision::kRemove:
      return delete_status(r);
  }
  return {};
}

Result<void> StatusStore::write(const DownloadStatus& row) const {
  return write_row(row, Durability::kSynced);
}

bool StatusStore::hold_unwritten(const DownloadStatus& row, const VantorelError& error) const {
  auto key = identity_of(row.refined);
  const std::string where = key.ok() ? " at " + status_path_for_identity(*key).string() : "";
  return hold_unwritten("the download status of " + row.refined.canonical_spec + where, error);
}

bool StatusStore::hold_unwritten(const std::string& record, const VantorelError& error,
                                 std::string_view consequence) const {
  return unwritten_->hold(record, error, consequence);
}

Result<void> StatusStore::write_or_hold(const DownloadStatus& row) const {
  auto written = write(row);
  if (written.ok() || hold_unwritten(row, written.error())) return {};
  return written;
}

Result<void> StatusStore::write_row(const DownloadStatus& row, Durability durability) const {
  auto key = identity_of(row.refined);
  if (!key.ok()) return common::err(std::move(key).error());
  auto text = row.to_json_pretty();
  if (!text.ok()) {
    return common::err(fs_error("Failed to serialize download status for '" + row.model_spec +
                                "': " + text.error().to_string()));
  }
  return replace_row_file(*key, *text, durability);
}

Result<void> StatusStore::replace_row_file(std::string_view key, const std::string& text,
                                           Durability durability) const {
  const std::error_code ec = make_own_folder(status_dir_);
  if (ec) {
    return common::err(fs_error("Failed to create download status directory " +
                                    status_dir_.string() + ": " + error_text(ec),
                                ec));
  }
  fs::path target = status_path_for_identity(key);
  auto replaced = replace_file(target, text, kStatusFallbackName,
                               status_write_counter.fetch_add(1, std::memory_order_relaxed),
                               before_rename_, durability, FileSharing::kSharersOfFolder);
  if (!replaced.ok()) {
    const FileReplaceError& e = replaced.error();
    if (e.stage == FileReplaceError::Stage::kWriteTemp) {
      return common::err(fs_error(
          "Failed to write temporary status file " + e.temp_path.string() + ": " + e.text(),
          std::error_code(e.error, std::system_category())));
    }
    return common::err(fs_error("Failed to replace download status file " + target.string() +
                                    " with " + e.temp_path.string() + ": " + e.text(),
                                std::error_code(e.error, std::system_category())));
  }
  return {};
}

Result<std::optional<DownloadStatus>> StatusStore::read_by_identity(std::string_view key) const {
  auto stored = read_stored_by_identity(key);
  if (!stored.ok()) return common::err(std::move(stored).error());
  return std::move(stored->row);
}

Result<StoredRow> StatusStore::read_stored_by_identity(std::string_view key) const {
  fs::path path = status_path_for_identity(key);
  if (!has_metadata(path)) return StoredRow{};
  auto bytes = read_file(path);
  // Removed since its metadata was read: a deletion of the row at work.
  if (!bytes.ok() && bytes.error().error == ENOENT) return StoredRow{};
  if (!bytes.ok()) {
    return common::err(fs_error(read_failure(path, bytes.error()),
                                std::error_code(bytes.error().error, std::system_category())));
  }
  auto row = DownloadStatus::from_json(*bytes);
  if (!row.ok()) return common::err(fs_error(parse_failure(path, row.error())));
  return StoredRow{std::move(*row), std::move(*bytes)};
}

Result<void> StatusStore::put_back(std::string_view key, const StoredRow& stored) const {
  if (stored.row) return replace_row_file(key, stored.bytes, Durability::kSynced);
  return remove_row_file(key);
}

Result<void> StatusStore::remove_row_file(std::string_view key) const {
  const fs::path path = status_path_for_identity(key);
  if (!has_metadata(path)) return {};
  std::error_code ec;
  fs::remove(path, ec);
  // Removed since its metadata was read: another remover at work.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return common::err(fs_error(
        "Failed to remove download status file " + path.string() + ": " + error_text(ec), ec));
  }
  return {};
}

std::optional<std::string> StatusStore::damaged_row(std::string_view key) const {
  fs::path path = status_path_for_identity(key);
  if (!has_metadata(path)) return std::nullopt;
  auto bytes = read_file(path);
  if (!bytes.ok()) {
    // Only what stays so is damage (a directory or a named pipe in the row's
    // place, a loop of links); a passing failure (out of descriptors or
    // memory, an I/O error) says nothing of the row, nor does a row this user
    // may not read (another user's): it is no damage of the cache's.
    const FileReadError& error = bytes.error();
    if (error.lasting() && !is_refused_read(std::error_code(error.error, std::system_category()))) {
      return read_failure(path, error);
    }
    return std::nullopt;
  }
  auto row = DownloadStatus::from_json(*bytes);
  if (row.ok()) return std::nullopt;
  return parse_failure(path, row.error());
}

Result<std::optional<DownloadStatus>> StatusStore::read_resolved_by_identity(
    std::string_view key) const {
  auto row = read_by_identity(key);
  if (!row.ok() || !row->has_value()) return row;
  if ((*row)->state != ModelState::Downloading || download_is_live(**row)) return row;
  return settle_gone_download(key, [](DownloadStatus& gone) -> Result<SettledRow> {
    gone.mark_failed(std::string(kDownloadProcessExited), true, false);
    return SettledRow::kWrite;
  });
}

Result<DownloadStatus> StatusStore::begin_download(std::string model_spec, RefinedModelSpec refined,
                                                   DownloadStart start) const {
  DownloadStatus row;
  row.model_spec = std::move(model_spec);
  row.refined = std::move(refined);
  row.state = ModelState::Downloading;
  row.downloaded_bytes = start.kept_bytes;
  row.total_bytes = start.total_bytes;
  row.retryable_error = false;
  row.resume_available = false;
  const uint64_t now = now_unix_seconds();
  row.started_at_unix_seconds = now;
  row.updated_at_unix_seconds = now;
  row.process_id = platform::current_process_id();
  if (auto w = write(row); !w.ok()) return common::err(std::move(w).error());
  return row;
}

Result<DownloadStatus> StatusStore::guarded_update(
    const DownloadStatus& current, const std::function<void(DownloadStatus&)>& change,
    Durability durability) const {
  auto key = identity_of(current.refined);
  if (!key.ok()) return common::err(std::move(key).error());
  auto reason = cancel_reason_by_identity(*key);
  if (!reason.ok()) return common::err(std::move(reason).error());
  auto stored = read_resolved_by_identity(*key);
  if (!stored.ok()) return common::err(std::move(stored).error());
  if (reason->has_value()) {
    if (!stored->has_value()) {
      return common::err(
          fs_error("Cancellation marker exists for '" + *key + "' but no status row was found"));
    }
    return std::move(**stored);
  }
  DownloadStatus base = stored->has_value() ? std::move(**stored) : current;
  if (base.state == ModelState::Failed && base.error_message == kDownloadCancelledByUser) {
    return base;
  }
  change(base);
  if (auto w = write_row(base, durability); !w.ok()) return common::err(std::move(w).error());
  return base;
}

Result<DownloadStatus> StatusStore::update_progress(const DownloadStatus& current,
                                                    const ProgressInfo& info) const {
  return guarded_update(
      current,
      [&info](DownloadStatus& row) {
        row.state = ModelState::Downloading;
        row.downloaded_bytes = info.downloaded_bytes;
        // A report that does not know the total leaves the one the row has
        // (the download's own, known from its first row).
        if (info.total_bytes) row.total_bytes = info.total_bytes;
        row.speed_bps = info.speed_bps;
        row.eta_seconds.reset();
        if (info.eta) {
          row.eta_seconds = static_cast<uint64_t>(
              std::chrono::duration_cast<std::chrono::seconds>(*info.eta).count());
        }
        row.current_file = info.current_file;
        row.current_file_bytes = info.current_file_bytes;
        row.current_file_downloaded_bytes = info.current_file_downloaded_bytes;
        row.current_file_index = info.current_file_index;
        row.total_files = info.total_files;
        row.process_id = platform::current_process_id();
        row.error_message.reset();
        row.updated_at_unix_seconds = now_unix_seconds();
      },
      Durability::kVolatile);
}

Result<DownloadStatus> StatusStore::mark_ready(const DownloadStatus& current, fs::path local_path,
                                               std::optional<uint64_t> size_bytes,
                                               std::optional<uint64_t> held_bytes) const {
  return guarded_update(
      current,
      [&](DownloadStatus& row) {
        row.mark_ready(std::move(local_path), size_bytes);
        if (held_bytes) row.count_held_files(*held_bytes);
      },
      Durability::kSynced);
}

Result<DownloadStatus> StatusStore::mark_failed(const DownloadStatus& current, std::string message,
                                                bool retryable, bool resume_available,
                                                std::optional<uint64_t> kept_bytes) const {
  auto key = identity_of(current.refined);
  if (!key.ok()) return common::err(std::move(key).error());
  auto stored = read_resolved_by_identity(*key);
  if (!stored.ok()) return common::err(std::move(stored).error());
  DownloadStatus row = stored->has_value() ? std::move(**stored) : current;
  row.mark_failed(std::move(message), retryable, resume_available);
  if (kept_bytes) row.downloaded_bytes = *kept_bytes;
  if (auto w = write(row); !w.ok()) return common::err(std::move(w).error());
  return row;
}

Result<std::vector<DownloadStatus>> StatusStore::list_statuses() const {
  std::vector<DownloadStatus> rows;
  if (!has_metadata(status_dir_)) return rows;
  std::error_code ec;
  fs::directory_iterator it(status_dir_, ec);
  if (ec) {
    return common::err(fs_error("Failed to read download status directory " + status_dir_.string() +
                                ": " + error_text(ec)));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    if (!is_status_file_name(path)) continue;
    auto bytes = read_file(path);
    // Removed since the listing named it: as if it had not been listed.
    if (!bytes.ok() && bytes.error().error == ENOENT) continue;
    if (!bytes.ok()) {
      skip_unreadable_row("Failed to read status file " + path.string() + ": " +
                          bytes.error().text());
      continue;
    }
    auto row = DownloadStatus::from_json(*bytes);
    if (!row.ok()) {
      skip_unreadable_row("Failed to parse status file " + path.string() + ": " +
                          row.error().to_string());
      continue;
    }
    rows.push_back(std::move(*row));
  }
  if (ec) {
    return common::err(fs_error("Failed to read a download status directory entry: " +
                                status_dir_.string() + ": " + error_text(ec)));
  }
  // The reader refuses rows whose spec does not parse, so every row has a key.
  std::vector<std::pair<std::string, size_t>> keyed;
  keyed.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) keyed.emplace_back(rows[i].identity_key(), i);
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<DownloadStatus> out;
  out.reserve(rows.size());
  for (size_t i = 0; i < keyed.size(); ++i) {
    if (i > 0 && keyed[i].first == keyed[i - 1].first) continue;
    out.push_back(std::move(rows[keyed[i].second]));
  }
  return out;
}

void StatusStore::sweep_abandoned_temp_files() const {
  remove_abandoned_temp_files(
      status_dir_,
      [](std::string_view target) {
        return names_store_file(target, ".json", kStatusFallbackName);
      },
      probe_);
  remove_abandoned_temp_files(
      cancel_dir_,
      [](std::string_view target) {
        return names_store_file(target, ".cancel", kCancelFallbackName);
      },
      probe_);
}

Result<void> StatusStore::delete_status(const DownloadStatus& row) const {
  auto key = identity_of(row.refined);
  if (!key.ok()) return common::err(std::move(key).error());
  if (auto removed = remove_row_file(*key); !removed.ok()) return removed;
  return clear_cancel_by_identity(*key);
}

Result<void> StatusStore::request_cancel_by_identity(std::string_view key,
                                                     std::string_view reason) const {
  const std::error_code ec = make_own_folder(cancel_dir_);
  if (ec) {
    return common::err(fs_error("Failed to create download cancel directory " +
                                    cancel_dir_.string() + ": " + error_text(ec),
                                ec));
  }
  fs::path target = cancel_path_for_identity(key);
  auto replaced = replace_file(target, reason, kCancelFallbackName,
                               status_write_counter.fetch_add(1, std::memory_order_relaxed),
                               before_rename_, Durability::kSynced, FileSharing::kSharersOfFolder);
  if (!replaced.ok()) {
    const FileReplaceError& e = replaced.error();
    if (e.stage == FileReplaceError::Stage::kWriteTemp) {
      return common::err(fs_error("Failed to write temporary download cancel marker " +
                                      e.temp_path.string() + ": " + e.text(),
                                  std::error_code(e.error, std::system_category())));
    }
    return common::err(fs_error("Failed to replace download cancel marker " + target.string() +
                                    " with " + e.temp_path.string() + ": " + e.text(),
                                std::error_code(e.error, std::system_category())));
  }
  return {};
}

Result<std::optional<std::string>> StatusStore::cancel_reason_by_identity(
    std::string_view key) const {
  fs::path path = cancel_path_for_identity(key);
  if (!has_metadata(path)) return std::optional<std::string>();
  auto bytes = read_file(path);
  if (!bytes.ok() && bytes.error().error == ENOENT) return std::optional<std::string>();
  if (!bytes.ok()) {
    return common::err(fs_error("Failed to read download cancel marker " + path.string() + ": " +
                                bytes.error().text()));
  }
  if (auto fault = find_utf8_fault(*bytes)) {
    return common::err(fs_error("Download cancel marker " + path.string() +
                                " is not valid UTF-8: " + fault->describe()));
  }
  return std::optional<std::string>(std::move(*bytes));
}

std::optional<std::string> StatusStore::cancel_requested(std::string_view key) const {
  auto marker = cancel_reason_by_identity(key);
  if (marker.ok() && marker->has_value()) return std::move(**marker);
  auto row = read_by_identity(key);
  if (row.ok() && row->has_value() && (*row)->state == ModelState::Failed &&
      (*row)->error_message == kDownloadCancelledByUser) {
    return std::string(kDownloadCancelledByUser);
  }
  return std::nullopt;
}

Result<void> StatusStore::clear_cancel_by_identity(std::string_view key) const {
  fs::path path = cancel_path_for_identity(key);
  if (!has_metadata(path)) return {};
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) {
    return common::err(fs_error(
        "Failed to remove download cancel marker " + path.string() + ": " + error_text(ec), ec));
  }
  return {};
}

}  // namespace cartridge
