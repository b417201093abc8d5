/*
 * Reports a transfer to its controller in weighted pieces. Progress reports claim up to a fifth of
 * the weight by raising fraction_reported, a share scaled to the full uint32_t range, and
 * completion takes whatever is left. That atomic is what keeps reports from several threads from
 * counting the same weight twice.
 */
#include "vek/client/connection_permit.h"

#include <algorithm>
#include <limits>

namespace vek::client {

namespace {
constexpr uint32_t kWholeWeight = std::numeric_limits<uint32_t>::max();
constexpr double kWholeWeightF = 4'294'967'295.0;
constexpr uint64_t kPartialReportIntervalMs = 200;
// Partial reports of one transfer together carry at most this part of its weight.
constexpr double kPartialWeightShare = 0.2;
}  // namespace

void ConnectionPermit::transfer_starting() {
  auto now = info_->controller->clock()->now();
  info_->set_start(now);
}

void ConnectionPermit::report_retryable_failure() {
  // Leaves fraction_reported alone, so a failed attempt takes nothing from the weight of the
  // completion.
  info_->controller->report_and_update(info_, std::nullopt, 1.0, false, false);
}

void ConnectionPermit::report_completion(ConnectionPermit permit, uint64_t bytes, bool success) {
  // Storing the full weight also shuts out partial reports still queued. After one at half
  // progress, f is about 0.1 of the whole and completion weighs about 0.9.
  uint32_t f = permit.info_->fraction_reported.exchange(kWholeWeight);
  double weight = std::clamp(1.0 - static_cast<double>(f) / kWholeWeightF, 0.0, 1.0);
  permit.info_->controller->report_and_update(permit.info_, bytes, weight, success, false);
}

ProgressCallback ConnectionPermit::get_partial_completion_reporting_function() {
  // The function holds the info, not the permit, so keeping it does not keep the slot.
  std::shared_ptr<ConnectionPermitInfo> info = info_;
  return std::make_shared<const std::function<void(uint64_t, uint64_t, uint64_t)>>(
      [info](uint64_t /*delta*/, uint64_t completed, uint64_t total) {
        const auto& controller = info->controller;
        uint64_t now_ms = controller->clock()->millis_since_reference();
        uint64_t last = info->last_partial_report_time.load();
        while (true) {
          // Another thread may have stored a later time; counting that as 0 avoids unsigned
          // wraparound.
          uint64_t since = now_ms > last ? now_ms - last : 0;
          if (since < kPartialReportIntervalMs) return;
          // Of several threads that find the interval over, one wins the exchange; a failed
          // exchange reloads last and checks again.
          if (info->last_partial_report_time.compare_exchange_weak(last, now_ms)) break;
        }
        double fraction =
            total == 0 ? 0.0
                       : std::min(static_cast<double>(completed) / static_cast<double>(total), 1.0);
        controller->spawner()([info, fraction, completed] {
          auto v = static_cast<uint32_t>(std::clamp(fraction, 0.0, 1.0) * kPartialWeightShare *
                                         kWholeWeightF);
          uint32_t old = info->fraction_reported.load();
          // Only ever raises the value, so reports that run out of order cannot lower it.
          while (old < v && !info->fraction_reported.compare_exchange_weak(old, v)) {
          }
          if (v <= old) return;
          // Sends just the increase: going from 50% to 75% progress adds 0.15 - 0.10 = 0.05.
          info->controller->report_and_update(
              info, completed, static_cast<double>(v - old) / kWholeWeightF, true, true);
        });
      });
}

}  // namespace vek::client
