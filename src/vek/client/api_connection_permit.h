// ApiConnectionPermit: a ConnectionPermit of the transport handed to the CAS client, which
// holds permits through its own ConnectionPermit interface. Completion reports and frees the
// slot; destroying the wrapper without a completion frees it and reports nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "vek/api/connection_permit.h"
#include "vek/client/connection_permit.h"

namespace vek::client {

class ApiConnectionPermit final : public api::ConnectionPermit {
 public:
  explicit ApiConnectionPermit(client::ConnectionPermit permit) : permit_(std::move(permit)) {}

  void transfer_starting() override;
  void report_retryable_failure() override;
  // Later calls report nothing: the slot is already free.
  void report_completion(std::uint64_t bytes, bool success) override;
  // After completion: a function that reports nothing.
  ProgressCallback get_partial_completion_reporting_function() override;

 private:
  std::optional<client::ConnectionPermit> permit_;
};

}  // namespace vek::client
