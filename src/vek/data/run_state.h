// RunState: what the parts of one file reconstruction share: the first error, the cancellation
// of the run, the item's progress updater and a few counters.
//
// Thread-safe. The first error set wins and cancels the run; checking for an error needs no
// lock while there is none.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>

#include "common/thread_annotations.h"
#include "vek/core/data_hash.h"
#include "vek/data/file_reconstruction_error.h"
#include "vek/data/progress.h"

namespace vek::data {

class RunState {
 public:
  // `cancellation` is the run's token source; the run state cancels it on the first error.
  RunState(std::stop_source cancellation, core::DataHash file_hash,
           std::shared_ptr<ItemProgressUpdater> progress_updater);

  RunState(const RunState&) = delete;
  RunState& operator=(const RunState&) = delete;

  // A copy of the stored error, or nothing.
  std::optional<FileReconstructionError> check_error() const;
  enum class Verdict { kContinue, kCancelled };
  // The stored error if there is one, else whether the run was cancelled.
  common::Result<Verdict, FileReconstructionError> check_run_state() const;
  // Stores `error` unless one is stored already, then cancels the run.
  void set_error(FileReconstructionError error);
  // Cancels the run without an error.
  void cancel() { cancellation_.request_stop(); }
  bool is_cancelled() const { return cancellation_.stop_requested(); }
  // Waits made for this run pass this token.
  std::stop_token token() const { return cancellation_.get_token(); }

  // Logs `message` at info level with the file hash and the three counters.
  void log_progress(std::string_view message) const;

  const core::DataHash& file_hash() const { return file_hash_; }
  const std::shared_ptr<ItemProgressUpdater>& progress_updater() const { return progress_updater_; }

  std::atomic<uint64_t> block_count{0};
  std::atomic<uint64_t> total_terms_processed{0};
  std::atomic<uint64_t> total_bytes_scheduled{0};

 private:
  std::stop_source cancellation_;
  const core::DataHash file_hash_;
  const std::shared_ptr<ItemProgressUpdater> progress_updater_;
  mutable std::mutex error_mutex_;
  std::optional<FileReconstructionError> error_ GUARDED_BY(error_mutex_);
  std::atomic<bool> has_error_{false};
};

}  // namespace vek::data
