/*
 * Formats download events as text and passes them to the output stream, holding back chunk reports
 * that come too often. The throttle is a pair of values under one mutex, the last percentage and
 * the time of the last emission. on_progress consults and updates the pair, file and model events
 * overwrite it through emit and always send, and on_file_start resets it without sending. Frames
 * go out after the lock is released, so threads do not wait for each other's sends.
 */
#include "cartridge/handlers/download_progress_callback.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>

#include "cartridge/handlers/handler_inputs.h"
#include "trevik/cartridge_runtime/output_stream.h"

namespace cartridge {
namespace {

// One decimal, so 33.333 gives "33.3". snprintf cuts off a value too long for the buffer and does
// not write past it.
std::string progress_percent(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

// Bytes per second as a whole count; negative, NaN and absurd speeds are not
// rates a user can read.
uint64_t whole_speed(double speed) {
  // Written as a negated comparison because NaN fails every comparison and so lands here too.
  if (!(speed > 0)) return 0;
  // The constant is 2^64; converting a double that large to uint64_t would be undefined behaviour.
  if (speed >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(speed);
}

std::string file_position(std::string_view name, uint64_t index, uint64_t count, uint64_t bytes) {
  return std::string(name) + " (" + std::to_string(index + 1) + "/" + std::to_string(count) + ", " +
         format_bytes(bytes) + ")";
}

// Files done after `index`; a report without a file count counts as done.
double files_fraction(uint64_t index, uint64_t count) {
  if (count == 0) return 1.0;
  // The index is zero-based, so finishing file 0 of 4 gives 0.25 and file 3 gives 1.0.
  return static_cast<double>(static_cast<float>(index + 1) / static_cast<float>(count));
}

}  // namespace

// Truncates and does not round: 0.505 gives 50. The range checks come before the cast, which is
// undefined for NaN and for values outside 32 bits.
uint32_t whole_percentage(double fraction) {
  float percent = static_cast<float>(fraction) * 100.0f;
  if (!(percent > 0)) return 0;
  if (percent >= 4294967296.0f) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(percent);
}

std::string download_progress_text(const ProgressInfo& info) {
  const uint64_t first = info.segment_start;
  const uint64_t last = info.segment_end;
  const bool ordered = last >= first;
  // Both ends are inclusive, so the length is last - first + 1. The range from 0 to the largest
  // 64-bit value would wrap that to 0 and cause a division by zero below, hence the exclusion.
  const bool measurable = ordered && last - first != std::numeric_limits<uint64_t>::max();
  const uint64_t length = measurable ? last - first + 1 : 0;

  uint64_t segment = 1;
  uint64_t segments = 1;
  // For bytes 100 to 199 of a 250-byte file the length is 100, the segment is 100 / 100 + 1 = 2,
  // and the count is 2 plus 1 for the remainder, shown as 2/3. With 130 bytes of the file done,
  // segment_done is 30.
  if (measurable) {
    segment = first / length + 1;
    if (info.current_file_bytes) {
      segments = *info.current_file_bytes / length + (*info.current_file_bytes % length ? 1 : 0);
    }
  }
  // The comparison keeps the unsigned subtraction from wrapping when the file's count has not yet
  // reached this segment.
  const uint64_t segment_done =
      info.current_file_downloaded_bytes > first ? info.current_file_downloaded_bytes - first : 0;
  std::string segment_length = "unknown";
  if (ordered) {
    segment_length = format_bytes(measurable ? length : std::numeric_limits<uint64_t>::max());
  }
  const std::optional<double> segment_progress = info.current_segment_progress();

  return "Downloading: " + info.current_file + " (" + std::to_string(info.current_file_index + 1) +
         "/" + std::to_string(info.total_files) + ", file " +
         format_bytes(info.current_file_downloaded_bytes) + "/" +
         (info.current_file_bytes ? format_bytes(*info.current_file_bytes) : "unknown") +
         ", segment " + std::to_string(segment) + "/" + std::to_string(segments) + " " +
         format_bytes(segment_done) + "/" + segment_length + " " +
         progress_percent(segment_progress ? *segment_progress * 100.0 : 0.0) + "%, overall " +
         format_bytes(info.downloaded_bytes) + ", speed " +
         format_bytes(whole_speed(info.speed_bps)) + "/s)";
}

// clock_ is declared before last_emission_, so it is already set when the last initializer calls
// it; swapping the members would break this.
DownloadProgressCallback::DownloadProgressCallback(
    const trevik::cartridge_runtime::OutputStream& out, std::chrono::seconds interval, Clock clock)
    : out_(out),
      interval_(interval),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      last_emission_(clock_()) {}

void DownloadProgressCallback::on_progress(const ProgressInfo& info) {
  {
    std::lock_guard lock(mu_);
    const uint32_t percentage = whole_percentage(info.overall_progress);
    const auto now = clock_();
    // A clock that steps back counts as no time passed, not as a negative duration.
    const auto elapsed =
        now > last_emission_ ? now - last_emission_ : std::chrono::steady_clock::duration::zero();
    // A report is dropped only if it brings no higher percentage and the interval has not run out.
    // With an interval of 5 s and 12 sent last, 12 after 3 s is dropped, while 13 at any time or
    // 12 after 5 s goes out.
    if (percentage <= last_percentage_ && elapsed < interval_) return;
    last_percentage_ = percentage;
    last_emission_ = now;
  }
  // The state is set already. Setting it again after the lock was released
  // could move it back below what another thread stored meanwhile, and a
  // percentage would then be reported twice.
  out_.progress(static_cast<float>(info.overall_progress), download_progress_text(info));
}

void DownloadProgressCallback::on_log(std::string_view level, std::string_view,
                                      std::string_view message) {
  log(std::string(level), std::string(message));
}

void DownloadProgressCallback::on_file_start(std::string_view, std::string_view) {
  std::lock_guard lock(mu_);
  last_percentage_ = 0;
  last_emission_ = clock_();
}

void DownloadProgressCallback::on_model_complete(std::string_view, uint64_t file_count,
                                                 uint64_t total_bytes) {
  // Sending 1.0 leaves the stored percentage at 100, so a late chunk report has to wait for the
  // interval.
  emit("Download complete: " + std::to_string(file_count) + " files, " + format_bytes(total_bytes),
       1.0);
}

void DownloadProgressCallback::on_file_complete(std::string_view, uint64_t file_count,
                                                std::string_view file_path, uint64_t file_index,
                                                uint64_t file_bytes) {
  emit("Completed: " + file_position(file_path, file_index, file_count, file_bytes),
       files_fraction(file_index, file_count));
}

void DownloadProgressCallback::on_already_completed(std::string_view, uint64_t file_count,
                                                    std::string_view file_path, uint64_t file_index,
                                                    uint64_t file_bytes) {
  emit("Cached: " + file_position(file_path, file_index, file_count, file_bytes),
       files_fraction(file_index, file_count));
}

void DownloadProgressCallback::on_error(std::string_view, std::string_view error) {
  log("error", "Download error: " + std::string(error));
}

// Not throttled itself, but it moves the throttle: after a frame at 0.25, chunk reports up to 25
// percent wait for the interval.
void DownloadProgressCallback::emit(const std::string& text, double fraction) {
  {
    std::lock_guard lock(mu_);
    last_percentage_ = whole_percentage(fraction);
    last_emission_ = clock_();
  }
  out_.progress(static_cast<float>(fraction), text);
}

void DownloadProgressCallback::log(const std::string& level, const std::string& message) {
  out_.log_for_argument(level, trevik::AttributionClass::Internal, message,
                        std::string(kModelSpecUrn));
}

}  // namespace cartridge
