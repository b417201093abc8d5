#include "cartridge/manager/status_tracking_progress.h"

#include <utility>

namespace cartridge {

StatusTrackingProgressCallback::StatusTrackingProgressCallback(
    DownloadStatus status, StatusStore store, std::shared_ptr<VantorelProgressCallback> inner,
    StatusTrackingPace pace)
    : status_(std::move(status)),
      store_(std::move(store)),
      inner_(std::move(inner)),
      pace_(std::move(pace)) {}

void StatusTrackingProgressCallback::write_row(const ProgressInfo& info,
                                               ProgressInfo::Instant now) {
  // A failed write leaves the previous row; the download goes on regardless.
  (void)store_.update_progress(status_, info);
  row_written_ = true;
  row_written_at_ = now;
  kept_pending_ = false;
}

void StatusTrackingProgressCallback::on_progress(const ProgressInfo& info) {
  {
    std::lock_guard lock(row_mu_);
    const ProgressInfo::Instant now = pace_.now();
    if (kept_) {
      *kept_ = info;
    } else {
      kept_.emplace(info);
    }
    kept_pending_ = true;
    if (!row_written_ || now - row_written_at_ >= pace_.row_interval) write_row(*kept_, now);
  }
  if (inner_) inner_->on_progress(info);
}

void StatusTrackingProgressCallback::on_download_sized(const ProgressInfo& start) {
  std::lock_guard lock(row_mu_);
  if (kept_) return;
  kept_.emplace(start);
  write_row(*kept_, pace_.now());
}

void StatusTrackingProgressCallback::flush() {
  std::lock_guard lock(row_mu_);
  if (kept_pending_) write_row(*kept_, pace_.now());
}

void StatusTrackingProgressCallback::on_log(std::string_view level, std::string_view context,
                                            std::string_view message) {
  if (inner_) inner_->on_log(level, context, message);
}

void StatusTrackingProgressCallback::flush_if_due(ProgressInfo::Instant now) {
  std::lock_guard lock(row_mu_);
  if (kept_pending_ && now - row_written_at_ >= pace_.row_interval) write_row(*kept_, now);
}

std::optional<std::string> StatusTrackingProgressCallback::should_cancel() {
  const ProgressInfo::Instant now = pace_.now();
  // A download asks while its bytes stall, too: a report kept back when the
  // last bytes came goes to the row once its interval has passed, so the row
  // never lags the bytes staged by more than an interval.
  flush_if_due(now);
  std::optional<std::string> answer;
  {
    std::lock_guard lock(cancel_mu_);
    if (cancel_read_ && now - cancel_read_at_ < pace_.cancel_interval) return cancel_answer_;
    cancel_read_ = true;
    cancel_read_at_ = now;
    cancel_answer_ = store_.cancel_requested(status_.identity_key());
    answer = cancel_answer_;
  }
  // Outside the lock: the stop runs the callbacks of whatever waits on the
  // token (a read of the hub, a transfer), which take locks of their own.
  if (answer) stop_.request_stop();
  return answer;
}

void StatusTrackingProgressCallback::on_model_start(std::string_view model_id) {
  if (inner_) inner_->on_model_start(model_id);
}

void StatusTrackingProgressCallback::on_file_start(std::string_view model_id,
                                                   std::string_view file_path) {
  if (inner_) inner_->on_file_start(model_id, file_path);
}

void StatusTrackingProgressCallback::on_model_complete(std::string_view model_id,
                                                       uint64_t file_count, uint64_t total_bytes) {
  {
    std::lock_guard lock(row_mu_);
    const ProgressInfo::Instant now = pace_.now();
    // Every byte of the model is present now, and the row says so, however
    // many of them no report counted: a file found complete on disk is never
    // reported, so a download whose files were all found complete reported
    // nothing at all.
    if (!kept_) {
      kept_.emplace(std::string(model_id), now, found_complete_.file, now, found_complete_.bytes,
                    found_complete_.index, file_count, total_bytes, total_bytes, now);
      kept_->current_file_downloaded_bytes = found_complete_.bytes;
      kept_pending_ = true;
    }
    if (kept_->downloaded_bytes != total_bytes || kept_->total_bytes != total_bytes) {
      kept_->downloaded_bytes = total_bytes;
      kept_->total_bytes = total_bytes;
      if (kept_->current_file_bytes) {
        kept_->current_file_downloaded_bytes = *kept_->current_file_bytes;
      }
      kept_->overall_progress = 1.0;
      kept_pending_ = true;
    }
    if (kept_pending_) write_row(*kept_, now);
  }
  if (inner_) inner_->on_model_complete(model_id, file_count, total_bytes);
}

void StatusTrackingProgressCallback::on_file_complete(std::string_view model_id,
                                                      uint64_t file_count,
                                                      std::string_view file_path,
                                                      uint64_t file_index, uint64_t file_bytes) {
  if (inner_) inner_->on_file_complete(model_id, file_count, file_path, file_index, file_bytes);
}

void StatusTrackingProgressCallback::on_already_completed(std::string_view model_id,
                                                          uint64_t file_count,
                                                          std::string_view file_path,
                                                          uint64_t file_index,
                                                          uint64_t file_bytes) {
  {
    std::lock_guard lock(row_mu_);
    found_complete_.file.assign(file_path);
    found_complete_.index = file_index;
    found_complete_.bytes = file_bytes;
  }
  if (inner_) {
    inner_->on_already_completed(model_id, file_count, file_path, file_index, file_bytes);
  }
}

void StatusTrackingProgressCallback::on_error(std::string_view model_id, std::string_view error) {
  flush();
  if (inner_) inner_->on_error(model_id, error);
}

}  // namespace cartridge
