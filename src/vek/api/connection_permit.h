// ConnectionPermit: one held slot of a concurrency limit, for one transfer, as the CAS client
// sees it. The transport layer's controllers hand out implementations; the transfer that
// receives a permit reports through it and releases the slot by destroying it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace vek::api {

class ConnectionPermit {
 public:
  virtual ~ConnectionPermit() = default;

  // Before each attempt of the transfer.
  virtual void transfer_starting() = 0;
  // After an attempt that will be repeated.
  virtual void report_retryable_failure() = 0;
  // Once, at the end of the transfer; the slot is released afterwards.
  virtual void report_completion(std::uint64_t bytes, bool success) = 0;
  // Reports partial progress of the transfer: (new bytes, bytes so far, expected total).
  virtual std::shared_ptr<const std::function<void(std::uint64_t, std::uint64_t, std::uint64_t)>>
  get_partial_completion_reporting_function() = 0;
};

}  // namespace vek::api
