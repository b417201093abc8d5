// SimulatedClient: what the local-directory and in-memory CAS clients do the same way. Both
// answer reconstruction queries from their own file records and vorb footers, hand out permits
// from one upload concurrency controller, and wait the same artificial latency; a client only
// supplies its reconstruction ranges and the form of its version 1 fetch URLs.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include "vek/api/client.h"
#include "vek/client/adaptive_concurrency_controller.h"
#include "vek/simulation/direct_access_client.h"
#include "vek/simulation/reconstruction_ranges.h"
#include "vek/simulation/reference_instant.h"
#include "vek/simulation/simulation_settings.h"

namespace vek::simulation {

class SimulatedClient : public api::Client, public DirectAccessClient {
 public:
  // api::Client, the slots both clients answer alike. A reconstruction is the version 2
  // answer; a batch holds the version 1 answers of the files that exist.
  // Answers at once, without retries: `stop` is not looked at.
  api::ClientResult<std::optional<api::QueryReconstructionResponseV2>> get_reconstruction(
      const core::DataHash& file_hash, std::optional<api::FileRange> bytes_range,
      std::stop_token stop = {}) override;
  api::ClientResult<api::BatchQueryReconstructionResponse> batch_get_reconstruction(
      const std::vector<core::DataHash>& file_hashes) override;
  api::ClientResult<std::unique_ptr<api::ConnectionPermit>> acquire_download_permit() override;
  api::ClientResult<std::unique_ptr<api::ConnectionPermit>> acquire_upload_permit() override;
  std::shared_ptr<api::TransferTelemetry> transfer_telemetry() const override { return nullptr; }

  // DirectAccessClient.
  void apply_api_delay() override;

  api::ClientResult<std::optional<api::QueryReconstructionResponse>> get_reconstruction_v1(
      const core::DataHash& file_hash, std::optional<api::FileRange> bytes_range);
  api::ClientResult<std::optional<api::QueryReconstructionResponseV2>> get_reconstruction_v2(
      const core::DataHash& file_hash, std::optional<api::FileRange> bytes_range);
  // Nothing when the file is unknown.
  virtual api::ClientResult<std::optional<ReconstructionRanges>> compute_reconstruction_ranges(
      const core::DataHash& file_hash, std::optional<api::FileRange> bytes_range) = 0;

 protected:
  SimulatedClient() = default;
  // The version 1 fetch URL of one merged range of a vorb.
  virtual std::string v1_fetch_url(const core::DataHash& vorb_hash, const MergedRange& range,
                                   Instant issued) const = 0;

  std::shared_ptr<client::AdaptiveConcurrencyController> upload_controller_;
  SimulationSettings settings_;

 private:
  api::ClientResult<std::unique_ptr<api::ConnectionPermit>> acquire_permit();
};

}  // namespace vek::simulation
