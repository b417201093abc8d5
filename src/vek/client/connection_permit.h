// ConnectionPermit: one held slot of an AdaptiveConcurrencyController for one
// logical transfer, all its retries included. It times each attempt and tells
// the controller how the transfer went; while data flows its partial-completion
// function reports progress, at most once per 200 ms.
//
// Move-only, owned by one transfer at a time. Dropping it frees the slot and
// reports nothing; report_completion() reports and then drops it.
#pragma once

#include <cstdint>
#include <memory>

#include "vek/client/adaptive_concurrency_controller.h"
#include "vek/client/progress_callback.h"
#include "vek/runtime/utils/adjustable_semaphore.h"

namespace vek::client {

class ConnectionPermit {
 public:
  ConnectionPermit(utils::AdjustableSemaphorePermit permit,
                   std::shared_ptr<ConnectionPermitInfo> info)
      : permit_(std::move(permit)), info_(std::move(info)) {}
  ConnectionPermit(ConnectionPermit&&) noexcept = default;
  ConnectionPermit& operator=(ConnectionPermit&&) noexcept = default;
  ConnectionPermit(const ConnectionPermit&) = delete;
  ConnectionPermit& operator=(const ConnectionPermit&) = delete;

  // Marks the start of an attempt: the RTT of the next report counts from now.
  void transfer_starting();
  // An attempt failed and will be retried; the permit stays held.
  void report_retryable_failure();
  // The transfer ended: reports its bytes and outcome with the weight that
  // partial reports left over, then frees the slot.
  static void report_completion(ConnectionPermit permit, uint64_t bytes, bool success);

  // A function for progress reporters. It never blocks: it hands the report to
  // the controller's spawner. Reports after the completion report add nothing.
  ProgressCallback get_partial_completion_reporting_function();

  const std::shared_ptr<ConnectionPermitInfo>& info() const { return info_; }

 private:
  utils::AdjustableSemaphorePermit permit_;
  std::shared_ptr<ConnectionPermitInfo> info_;
};

}  // namespace vek::client
