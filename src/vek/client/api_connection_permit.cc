/*
 * Forwards the transport's calls to an owned client permit until completion moves it out; the
 * empty optional then marks the transfer as finished.
 */
#include "vek/client/api_connection_permit.h"

#include <functional>

namespace vek::client {

void ApiConnectionPermit::transfer_starting() {
  if (permit_) permit_->transfer_starting();
}

void ApiConnectionPermit::report_retryable_failure() {
  if (permit_) permit_->report_retryable_failure();
}

void ApiConnectionPermit::report_completion(std::uint64_t bytes, bool success) {
  if (!permit_) return;
  client::ConnectionPermit permit = std::move(*permit_);
  // A moved-from optional still holds a value, so without this reset later calls would reach the
  // emptied permit.
  permit_.reset();
  client::ConnectionPermit::report_completion(std::move(permit), bytes, success);
}

ProgressCallback ApiConnectionPermit::get_partial_completion_reporting_function() {
  if (permit_) return permit_->get_partial_completion_reporting_function();
  return std::make_shared<const std::function<void(uint64_t, uint64_t, uint64_t)>>(
      [](uint64_t, uint64_t, uint64_t) {});
}

}  // namespace vek::client
