#include "vek/data/run_state.h"

namespace vek::data {

RunState::RunState(std::stop_source cancellation, core::DataHash file_hash,
                   std::shared_ptr<ItemProgressUpdater> progress_updater)
    : cancellation_(std::move(cancellation)),
      file_hash_(file_hash),
      progress_updater_(std::move(progress_updater)) {}

std::optional<FileReconstructionError> RunState::check_error() const {
  if (!has_error_.load(std::memory_order_acquire)) return std::nullopt;
  std::lock_guard lock(error_mutex_);
  if (error_) return *error_;
  return FileReconstructionError::internal("Unknown error occurred in background task");
}

common::Result<RunState::Verdict, FileReconstructionError> RunState::check_run_state() const {
  if (auto error = check_error()) return common::err(std::move(*error));
  return is_cancelled() ? Verdict::kCancelled : Verdict::kContinue;
}

void RunState::set_error(FileReconstructionError error) {
  {
    std::lock_guard lock(error_mutex_);
    if (!error_) error_.emplace(std::move(error));
    has_error_.store(true, std::memory_order_release);
  }
  cancellation_.request_stop();
}

}  // namespace vek::data
