// StatusTrackingProgressCallback: the progress sink of a tracked download. It
// mirrors progress into the identity's status row, tells the download to stop
// when a cancellation has been requested (a cancel marker, or a row failed
// with "download cancelled by user"), and forwards every report to an inner
// sink (the host's) when there is one.
//
// Progress arrives for every block a download writes, far more often than
// anyone reads the row, so rows are written at a bounded rate, whatever the
// files: the first report, then at most one per row interval (about four a
// second). A model of many small files therefore costs a few rows a second,
// not one per file. A report that is not written is kept; it is written by
// the next cancellation check once its interval has passed (downloads keep
// asking while their bytes stall), when the model completes or an error is
// reported, and by flush(), which the tracked download calls before it writes
// its terminal row, so the row always ends with the final counters. When the
// model completes, those counters are its whole size, bytes resumed from a
// partial file or found complete on disk included, whatever the reports
// counted. Likewise the cancellation check reads the files at most once per
// cancel interval and answers from the last reading in between; the first
// check always reads them. The first check that finds a cancellation stops
// the sink's stop token, for good: the download's reads of the hub end with
// it. A CancelWatch asks while the download waits on the hub.
//
// Failures inside the sink are never reported: a status write that fails
// leaves the previous row on disk, a read that fails counts as no
// cancellation. The sink may be called from several threads at once; its
// state is guarded by two mutexes, one for rows and one for cancellation, each
// held only by the thread that reports (uncontended in practice).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "cartridge/model/progress.h"
#include "cartridge/store/download_status.h"
#include "cartridge/store/status_store.h"
#include "common/thread_annotations.h"

namespace cartridge {

// How often the tracking sink touches the status files, and its clock.
struct StatusTrackingPace {
  std::chrono::milliseconds row_interval{250};
  std::chrono::milliseconds cancel_interval{250};
  std::function<ProgressInfo::Instant()> now = [] { return ProgressInfo::Clock::now(); };
};

class StatusTrackingProgressCallback : public VantorelProgressCallback {
 public:
  // `status` is the row begin_download returned; its refined spec names the
  // identity whose row and cancel marker the sink reads and writes.
  StatusTrackingProgressCallback(DownloadStatus status, StatusStore store,
                                 std::shared_ptr<VantorelProgressCallback> inner,
                                 StatusTrackingPace pace = {});

  void on_progress(const ProgressInfo& info) override;
  // Written to the row at once, unless a report came first; the inner sink
  // is not told.
  void on_download_sized(const ProgressInfo& start) override;
  void on_log(std::string_view level, std::string_view context, std::string_view message) override;
  // The marker's text whatever it says; else "download cancelled by user"
  // when the stored row is Failed with exactly that message; else none. The
  // inner sink is never asked. Within a cancel interval of the last reading,
  // that reading's answer. A reason stops stop_token().
  std::optional<std::string> should_cancel() override;
  std::stop_token stop_token() const override { return stop_.get_token(); }
  void on_model_start(std::string_view model_id) override;
  void on_file_start(std::string_view model_id, std::string_view file_path) override;
  void on_model_complete(std::string_view model_id, uint64_t file_count,
                         uint64_t total_bytes) override;
  void on_file_complete(std::string_view model_id, uint64_t file_count, std::string_view file_path,
                        uint64_t file_index, uint64_t file_bytes) override;
  void on_already_completed(std::string_view model_id, uint64_t file_count,
                            std::string_view file_path, uint64_t file_index,
                            uint64_t file_bytes) override;
  void on_error(std::string_view model_id, std::string_view error) override;

  // Writes the latest report not yet written, if any.
  void flush();

 private:
  // Writes the latest report not yet written once a row interval has passed
  // since the last row.
  void flush_if_due(ProgressInfo::Instant now);
  void write_row(const ProgressInfo& info, ProgressInfo::Instant now) REQUIRES(row_mu_);

  const DownloadStatus status_;
  const StatusStore store_;
  const std::shared_ptr<VantorelProgressCallback> inner_;
  const StatusTrackingPace pace_;

  std::mutex row_mu_;
  bool row_written_ GUARDED_BY(row_mu_) = false;
  ProgressInfo::Instant row_written_at_ GUARDED_BY(row_mu_);
  // The latest report, written or not (kept_pending_); assigned in place, so
  // keeping it allocates nothing once the names fit.
  std::optional<ProgressInfo> kept_ GUARDED_BY(row_mu_);
  bool kept_pending_ GUARDED_BY(row_mu_) = false;
  // The last file found complete on disk, for the final row of a download
  // that reported no progress.
  struct FoundComplete {
    std::string file;
    uint64_t index = 0;
    uint64_t bytes = 0;
  };
  FoundComplete found_complete_ GUARDED_BY(row_mu_);

  std::stop_source stop_;
  std::mutex cancel_mu_;
  bool cancel_read_ GUARDED_BY(cancel_mu_) = false;
  ProgressInfo::Instant cancel_read_at_ GUARDED_BY(cancel_mu_);
  std::optional<std::string> cancel_answer_ GUARDED_BY(cancel_mu_);
};

}  // namespace cartridge
