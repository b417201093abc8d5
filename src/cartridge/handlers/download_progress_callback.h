// DownloadProgressCallback: the download-model handler's progress sink. It
// turns a download's progress into progress frames and log frames on the
// request's output stream, and thins the per-chunk progress out: at most one
// progress frame per whole percentage point of overall progress, plus one at
// least every `interval` while the percentage stands still.
//
// Shared (std::shared_ptr) by the handler, the status-tracking sink and the
// download's tasks; every operation may be called from any thread at once.
// The output stream is borrowed and must outlive the callback. Nothing here
// fails toward the caller: frames that cannot be sent are dropped by the
// stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "cartridge/model/progress.h"
#include "common/thread_annotations.h"

namespace trevik::cartridge_runtime {
class OutputStream;
}

namespace cartridge {

// The whole percentage of a fraction: the fraction as a 32-bit float times
// 100, truncated toward zero and clamped to 32 bits (negative values and NaN
// give 0).
uint32_t whole_percentage(double fraction);

// "Downloading: {file} ({index + 1}/{files}, file {done}/{total}, segment
// {n}/{count} {done}/{length} {pct:.1}%, overall {bytes}, speed {speed}/s)".
std::string download_progress_text(const ProgressInfo& info);

class DownloadProgressCallback final : public VantorelProgressCallback {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Starts with the last emission now and the last percentage 0. `clock` is
  // the monotonic clock of the throttle (tests replace it).
  DownloadProgressCallback(const trevik::cartridge_runtime::OutputStream& out,
                           std::chrono::seconds interval, Clock clock = nullptr);
  DownloadProgressCallback(const DownloadProgressCallback&) = delete;
  DownloadProgressCallback& operator=(const DownloadProgressCallback&) = delete;

  void on_progress(const ProgressInfo& info) override;
  void on_log(std::string_view level, std::string_view context,
              std::string_view message) override;
  // Never asks to stop: cancellation is the status-tracking sink's.
  std::optional<std::string> should_cancel() override { return std::nullopt; }
  void on_model_start(std::string_view) override {}
  // Resets the throttle (percentage 0, last emission now); sends nothing.
  void on_file_start(std::string_view model_id, std::string_view file_path) override;
  void on_model_complete(std::string_view model_id, uint64_t file_count,
                         uint64_t total_bytes) override;
  void on_file_complete(std::string_view model_id, uint64_t file_count,
                        std::string_view file_path, uint64_t file_index,
                        uint64_t file_bytes) override;
  void on_already_completed(std::string_view model_id, uint64_t file_count,
                            std::string_view file_path, uint64_t file_index,
                            uint64_t file_bytes) override;
  void on_error(std::string_view model_id, std::string_view error) override;

 private:
  // Restarts the throttle at the frame's percentage, then sends the frame.
  void emit(const std::string& text, double fraction);
  void log(const std::string& level, const std::string& message);

  const trevik::cartridge_runtime::OutputStream& out_;
  const std::chrono::steady_clock::duration interval_;
  const Clock clock_;

  std::mutex mu_;
  std::chrono::steady_clock::time_point last_emission_ GUARDED_BY(mu_);
  uint32_t last_percentage_ GUARDED_BY(mu_) = 0;
};

}  // namespace cartridge
