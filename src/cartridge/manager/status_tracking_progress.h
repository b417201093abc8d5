// StatusTrackingProgressCallback: the progress sink of a tracked download. It
// mirrors every progress record into the identity's status row, tells the
// download to stop when a cancellation has been requested (a cancel marker,
// or a row failed with "download cancelled by user"), and forwards every
// report to an inner sink (the host's) when there is one.
//
// Failures inside the sink are never reported: a status write that fails
// leaves the previous row on disk, a read that fails counts as no
// cancellation. The sink holds no lock and no changing state; it may be called
// from several threads at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cartridge/model/progress.h"
#include "cartridge/store/download_status.h"
#include "cartridge/store/status_store.h"

namespace cartridge {

class StatusTrackingProgressCallback : public VantorelProgressCallback {
 public:
  // `status` is the row begin_download returned; its refined spec names the
  // identity whose row and cancel marker the sink reads and writes.
  StatusTrackingProgressCallback(DownloadStatus status, StatusStore store,
                                 std::shared_ptr<VantorelProgressCallback> inner);

  void on_progress(const ProgressInfo& info) override;
  void on_log(std::string_view level, std::string_view context, std::string_view message) override;
  // The marker's text whatever it says; else "download cancelled by user"
  // when the stored row is Failed with exactly that message; else none. The
  // inner sink is never asked.
  std::optional<std::string> should_cancel() override;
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

 private:
  const DownloadStatus status_;
  const StatusStore store_;
  const std::shared_ptr<VantorelProgressCallback> inner_;
};

}  // namespace cartridge
