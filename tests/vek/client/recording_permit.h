// A connection permit that writes down what a transfer reports through it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "vek/api/connection_permit.h"

namespace vek::client::testing {

struct PermitLog {
  std::mutex mu;
  int starts = 0;
  int retryable_failures = 0;
  std::vector<std::pair<std::uint64_t, bool>> completions;
  // Every partial report (new bytes, bytes so far, expected total), and the new bytes summed.
  std::vector<std::array<std::uint64_t, 3>> partials;
  std::uint64_t partial_sum = 0;
  bool destroyed = false;  // the transfer let go of its permit
};

class RecordingPermit final : public api::ConnectionPermit {
 public:
  explicit RecordingPermit(std::shared_ptr<PermitLog> log) : log_(std::move(log)) {}
  ~RecordingPermit() override {
    std::lock_guard lock(log_->mu);
    log_->destroyed = true;
  }
  void transfer_starting() override {
    std::lock_guard lock(log_->mu);
    ++log_->starts;
  }
  void report_retryable_failure() override {
    std::lock_guard lock(log_->mu);
    ++log_->retryable_failures;
  }
  void report_completion(std::uint64_t bytes, bool success) override {
    std::lock_guard lock(log_->mu);
    log_->completions.emplace_back(bytes, success);
  }
  std::shared_ptr<const std::function<void(std::uint64_t, std::uint64_t, std::uint64_t)>>
  get_partial_completion_reporting_function() override {
    auto log = log_;
    return std::make_shared<const std::function<void(std::uint64_t, std::uint64_t, std::uint64_t)>>(
        [log](std::uint64_t delta, std::uint64_t so_far, std::uint64_t total) {
          std::lock_guard lock(log->mu);
          log->partials.push_back({delta, so_far, total});
          log->partial_sum += delta;
        });
  }

 private:
  std::shared_ptr<PermitLog> log_;
};

}  // namespace vek::client::testing
