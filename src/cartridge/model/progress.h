// Download progress: the progress record, the progress sink interface and the
// byte-size formatter.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace cartridge {

// The progress of one download at the moment of a report. A plain value with
// no shared state; the download that owns it updates it from one thread.
struct ProgressInfo {
  using Clock = std::chrono::steady_clock;
  using Instant = Clock::time_point;

  std::string model_id;      // the model as the repository names it
  std::string current_file;  // repository path of the file in transfer
  Instant model_started_at;
  Instant file_started_at;
  Instant measure_started_at;  // creation: the origin of the speed measurement
  std::optional<uint64_t> current_file_bytes;
  uint64_t current_file_downloaded_bytes = 0;
  uint64_t segment_start = 0;  // inclusive byte range of the running transfer
  uint64_t segment_end = 0;
  uint64_t current_file_index = 0;  // files finished before this one
  uint64_t total_files = 0;
  std::optional<uint64_t> total_bytes;
  uint64_t downloaded_bytes = 0;    // the whole download, resumed bytes included
  uint64_t measure_base_bytes = 0;  // downloaded_bytes at creation
  double speed_bps = 0;
  std::optional<std::chrono::nanoseconds> eta;
  double overall_progress = 0;  // may exceed 1 when more bytes arrive than announced

  // A record measuring from now: downloaded_bytes and measure_base_bytes are
  // bytes_already_present, everything else starts at zero and eta is absent.
  ProgressInfo(std::string model_id, Instant model_started_at, std::string current_file,
               Instant file_started_at, std::optional<uint64_t> current_file_bytes,
               uint64_t current_file_index, uint64_t total_files,
               std::optional<uint64_t> total_bytes, uint64_t bytes_already_present,
               Instant now = Clock::now());

  // Accounts n newly written bytes and recomputes speed, overall fraction and
  // estimate as of now. An estimate that is not finite or beyond about 10^9
  // seconds is meaningless and leaves eta absent.
  void update(uint64_t n) { update_at(n, Clock::now()); }
  void update_at(uint64_t n, Instant now);

  // The done fraction of the current segment, at most 1; absent when the
  // segment is empty (end before start).
  std::optional<double> current_segment_progress() const;
};

// The sink of a download's progress, shared (std::shared_ptr) between the
// download code and whoever created it. Called from download tasks on any
// thread, possibly concurrently: implementations guard their own state.
class VantorelProgressCallback {
 public:
  virtual ~VantorelProgressCallback() = default;

  virtual void on_progress(const ProgressInfo& info) = 0;
  // The download's figures before it fetches a byte, once the files it
  // fetches are known: the first file it transfers, its total, and the bytes
  // on disk already. Reported once, before any on_progress; a sink that only
  // shows progress as bytes come may pass over it (as this one does).
  virtual void on_download_sized(const ProgressInfo& start) {}
  // context names the reporting step, such as "direct download".
  virtual void on_log(std::string_view level, std::string_view context,
                      std::string_view message) = 0;
  // A reason to stop the download, or nothing to continue.
  virtual std::optional<std::string> should_cancel() { return std::nullopt; }
  // Stopped once the download is to stop (should_cancel() then gives the
  // reason): every read of the hub the download makes ends when it is, also
  // one that waits for an answer that never comes. A sink that cannot say so
  // gives a token that is never stopped.
  virtual std::stop_token stop_token() const { return {}; }
  virtual void on_model_start(std::string_view model_id) {}
  virtual void on_file_start(std::string_view model_id, std::string_view file_path) = 0;
  virtual void on_model_complete(std::string_view model_id, uint64_t file_count,
                                 uint64_t total_bytes) = 0;
  virtual void on_file_complete(std::string_view model_id, uint64_t file_count,
                                std::string_view file_path, uint64_t file_index,
                                uint64_t file_bytes) = 0;
  // A file that was already complete and is not transferred.
  virtual void on_already_completed(std::string_view model_id, uint64_t file_count,
                                    std::string_view file_path, uint64_t file_index,
                                    uint64_t file_bytes) = 0;
  virtual void on_error(std::string_view model_id, std::string_view error) = 0;
};

// "{n} B" below 1024, else the value in KB, MB, GB or TB (steps of 1024, the
// unit chosen before rounding, TB at most) with one decimal: "1.5 MB".
std::string format_bytes(uint64_t bytes);

}  // namespace cartridge
