/*
 * Keeps the first failure of a run and ties it to the run's cancellation: set_error publishes the
 * error before it requests the stop, so a thread woken by that stop finds the reason through
 * check_error.
 */
#include "vek/data/run_state.h"

#include <string>

#include "vek/runtime/logging.h"

namespace vek::data {

RunState::RunState(std::stop_source cancellation, core::DataHash file_hash,
                   std::shared_ptr<ItemProgressUpdater> progress_updater)
    : cancellation_(std::move(cancellation)),
      file_hash_(file_hash),
      progress_updater_(std::move(progress_updater)) {}

std::optional<FileReconstructionError> RunState::check_error() const {
  // The acquire load pairs with the release store in set_error; the mutex is taken only once an
  // error was flagged.
  if (!has_error_.load(std::memory_order_acquire)) return std::nullopt;
  std::lock_guard lock(error_mutex_);
  if (error_) return *error_;
  return FileReconstructionError::internal("Unknown error occurred in background task");
}

common::Result<RunState::Verdict, FileReconstructionError> RunState::check_run_state() const {
  // Checked before cancellation because set_error also cancels; the other order would report a
  // failed run as merely cancelled.
  if (auto error = check_error()) return common::err(std::move(*error));
  if (!is_cancelled()) return Verdict::kContinue;
  runtime::logging::log_event(
      runtime::logging::Level::kWarn,
      {{"message", "Reconstruction cancelled"}, {"file_hash", file_hash_.hex()}});
  return Verdict::kCancelled;
}

void RunState::set_error(FileReconstructionError error) {
  {
    std::lock_guard lock(error_mutex_);
    if (!error_) error_.emplace(std::move(error));
    has_error_.store(true, std::memory_order_release);
  }
  // Requested after the lock is released: stop callbacks run on this thread, and one that called
  // check_error would deadlock on error_mutex_.
  cancellation_.request_stop();
}

void RunState::log_progress(std::string_view message) const {
  namespace logging = runtime::logging;
  logging::log_event(logging::Level::kInfo,
                     {{"message", message},
                      {"file_hash", file_hash_.hex()},
                      {"block_count", std::to_string(block_count.load())},
                      {"total_terms_processed", std::to_string(total_terms_processed.load())},
                      {"total_bytes_scheduled", std::to_string(total_bytes_scheduled.load())}});
}

}  // namespace vek::data
