#include "cartridge/manager/status_tracking_progress.h"

#include <utility>

namespace cartridge {

StatusTrackingProgressCallback::StatusTrackingProgressCallback(
    DownloadStatus status, StatusStore store, std::shared_ptr<VantorelProgressCallback> inner)
    : status_(std::move(status)), store_(std::move(store)), inner_(std::move(inner)) {}

void StatusTrackingProgressCallback::on_progress(const ProgressInfo& info) {
  // A failed write leaves the previous row; the download goes on regardless.
  (void)store_.update_progress(status_, info);
  if (inner_) inner_->on_progress(info);
}

void StatusTrackingProgressCallback::on_log(std::string_view level, std::string_view context,
                                            std::string_view message) {
  if (inner_) inner_->on_log(level, context, message);
}

std::optional<std::string> StatusTrackingProgressCallback::should_cancel() {
  const std::string key = status_.identity_key();
  auto marker = store_.cancel_reason_by_identity(key);
  if (marker.ok() && marker->has_value()) return **marker;
  auto row = store_.read_by_identity(key);
  if (row.ok() && row->has_value() && (*row)->state == ModelState::Failed &&
      (*row)->error_message == kDownloadCancelledByUser) {
    return std::string(kDownloadCancelledByUser);
  }
  return std::nullopt;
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
  if (inner_) {
    inner_->on_already_completed(model_id, file_count, file_path, file_index, file_bytes);
  }
}

void StatusTrackingProgressCallback::on_error(std::string_view model_id, std::string_view error) {
  if (inner_) inner_->on_error(model_id, error);
}

}  // namespace cartridge
