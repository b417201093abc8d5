/*
 * Turns byte counts reported during a download into a speed, an overall fraction and a time
 * estimate. The constructor fixes the starting instant and the bytes already present; update_at
 * measures from these two origins, and works out the speed before the estimate because the
 * estimate divides by it. Segment progress and byte formatting only read their input.
 */
#include "cartridge/model/progress.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace cartridge {
namespace {

// Estimates beyond this many seconds say nothing useful and would not fit a
// nanosecond count anyway.
constexpr double kMaxEtaSeconds = 1e9;

// A sum past the 64-bit limit stays at UINT64_MAX; wrapping would make the progress jump back to a
// small count.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t sum;
  return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

}  // namespace

ProgressInfo::ProgressInfo(std::string model_id, Instant model_started_at, std::string current_file,
                           Instant file_started_at, std::optional<uint64_t> current_file_bytes,
                           uint64_t current_file_index, uint64_t total_files,
                           std::optional<uint64_t> total_bytes, uint64_t bytes_already_present,
                           Instant now)
    : model_id(std::move(model_id)),
      current_file(std::move(current_file)),
      model_started_at(model_started_at),
      file_started_at(file_started_at),
      measure_started_at(now),
      current_file_bytes(current_file_bytes),
      current_file_index(current_file_index),
      total_files(total_files),
      total_bytes(total_bytes),
      downloaded_bytes(bytes_already_present),
      measure_base_bytes(bytes_already_present) {}

void ProgressInfo::update_at(uint64_t n, Instant now) {
  current_file_downloaded_bytes = saturating_add(current_file_downloaded_bytes, n);
  downloaded_bytes = saturating_add(downloaded_bytes, n);

  double t = std::chrono::duration<double>(now - measure_started_at).count();
  // Bytes present at the start do not count towards the speed. With 400 present and 100 more after
  // 2 s the speed is 50 per second; for a total of 1000 the fraction is 0.5 and the estimate 10 s.
  // With no time elapsed the previous speed stays, which avoids a division by zero.
  if (t > 0) {
    uint64_t measured =
        downloaded_bytes > measure_base_bytes ? downloaded_bytes - measure_base_bytes : 0;
    speed_bps = static_cast<double>(measured) / t;
  }

  if (total_bytes && *total_bytes != 0) {
    overall_progress = static_cast<double>(downloaded_bytes) / static_cast<double>(*total_bytes);
  } else if (total_files != 0) {
    // Without a usable byte total every file weighs the same: index 2 of 4, half done, gives (0.5
    // + 2) / 4 = 0.625. The cap below keeps a file larger than announced out of the next file's
    // share.
    double file_fraction = 0;
    if (current_file_bytes && *current_file_bytes != 0) {
      file_fraction = static_cast<double>(current_file_downloaded_bytes) /
                      static_cast<double>(*current_file_bytes);
    }
    overall_progress = (std::min(file_fraction, 1.0) + static_cast<double>(current_file_index)) /
                       static_cast<double>(total_files);
  }

  if (speed_bps > 0 && total_bytes) {
    uint64_t remaining = *total_bytes > downloaded_bytes ? *total_bytes - downloaded_bytes : 0;
    double seconds = static_cast<double>(remaining) / speed_bps;
    if (std::isfinite(seconds) && seconds <= kMaxEtaSeconds) {
      eta = std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::duration<double>(seconds));
    } else {
      eta.reset();
    }
  }
}

std::optional<double> ProgressInfo::current_segment_progress() const {
  if (segment_end < segment_start) return std::nullopt;
  // Both ends are inclusive: for the segment 100 to 199, a count of 150 gives 50 / 100 = 0.5.
  uint64_t done = current_file_downloaded_bytes > segment_start
                      ? current_file_downloaded_bytes - segment_start
                      : 0;
  // The span is computed in floating point: end - start + 1 wraps for a
  // segment covering every offset.
  double span = static_cast<double>(segment_end - segment_start) + 1.0;
  return std::min(static_cast<double>(done) / span, 1.0);
}

std::string format_bytes(uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes) / 1024.0;
  size_t unit = 0;
  // The loop stops at TB, so larger values just grow. 1536 gives "1.5 KB"; 1048575 is still below
  // 1024 KB here and prints as "1024.0 KB".
  while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
    value /= 1024.0;
    ++unit;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f %s", value, kUnits[unit]);
  return buf;
}

}  // namespace cartridge
