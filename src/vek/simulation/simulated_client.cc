/*
 * Answers reconstruction queries by waiting the configured delay, asking the concrete client for
 * its ranges and handing them to the response builders. Permits for both directions are drawn from
 * one shared controller, which must be set before the first permit is requested.
 */
#include "vek/simulation/simulated_client.h"

#include <chrono>

#include "vek/client/api_connection_permit.h"
#include "vek/simulation/api_delay.h"
#include "vek/simulation/simulated_answers.h"

namespace vek::simulation {

using api::ClientResult;

// The qualifier is needed: inside the class the plain name finds this member, which hides the free
// function.
void SimulatedClient::apply_api_delay() { simulation::apply_api_delay(settings_.api_delay); }

ClientResult<std::optional<api::QueryReconstructionResponseV2>> SimulatedClient::get_reconstruction(
    const core::DataHash& file_hash, std::optional<api::FileRange> bytes_range, std::stop_token) {
  return get_reconstruction_v2(file_hash, bytes_range);
}

ClientResult<std::optional<api::QueryReconstructionResponse>>
SimulatedClient::get_reconstruction_v1(const core::DataHash& file_hash,
                                       std::optional<api::FileRange> bytes_range) {
  using Answer = std::optional<api::QueryReconstructionResponse>;
  apply_api_delay();
  auto ranges = compute_reconstruction_ranges(file_hash, bytes_range);
  if (!ranges.ok()) return common::err(std::move(ranges).error());
  // An absent value is passed on as absent, which is distinct from the present but empty answer of
  // an empty file.
  if (!*ranges) return Answer();
  // Read after the delay and the range computation, so neither counts towards the age of the URLs.
  // All URLs of one answer share this instant.
  const Instant issued = std::chrono::steady_clock::now();
  return Answer(
      to_v1_response(std::move(**ranges), [&](const core::DataHash& vorb, const MergedRange& m) {
        return v1_fetch_url(vorb, m, issued);
      }));
}

ClientResult<std::optional<api::QueryReconstructionResponseV2>>
SimulatedClient::get_reconstruction_v2(const core::DataHash& file_hash,
                                       std::optional<api::FileRange> bytes_range) {
  using Answer = std::optional<api::QueryReconstructionResponseV2>;
  apply_api_delay();
  auto ranges = compute_reconstruction_ranges(file_hash, bytes_range);
  if (!ranges.ok()) return common::err(std::move(ranges).error());
  if (!*ranges) return Answer();
  return Answer(to_v2_response(std::move(**ranges), settings_.ranges_per_fetch,
                               std::chrono::steady_clock::now()));
}

ClientResult<api::BatchQueryReconstructionResponse> SimulatedClient::batch_get_reconstruction(
    const std::vector<core::DataHash>& file_hashes) {
  // The version 1 query below applies the delay again for each file, so a batch of three files
  // makes four delay calls.
  apply_api_delay();
  api::BatchQueryReconstructionResponse batch;
  for (const core::DataHash& file : file_hashes) {
    auto answer = get_reconstruction_v1(file, std::nullopt);
    // One failing file ends the whole batch and discards the answers gathered so far, while an
    // unknown file is simply left out.
    if (!answer.ok()) return common::err(std::move(answer).error());
    if (*answer) add_to_batch(batch, file, std::move(**answer));
  }
  return batch;
}

ClientResult<std::unique_ptr<api::ConnectionPermit>> SimulatedClient::acquire_permit() {
  apply_api_delay();
  auto permit = upload_controller_->acquire_connection_permit();
  if (!permit.ok()) return common::err(std::move(permit).error());
  // The controller's permit is moved into the wrapper, so the caller's pointer now owns it.
  return std::unique_ptr<api::ConnectionPermit>(
      std::make_unique<client::ApiConnectionPermit>(std::move(*permit)));
}

// Downloads and uploads compete for the same permits, since both come from the upload controller.
ClientResult<std::unique_ptr<api::ConnectionPermit>> SimulatedClient::acquire_download_permit() {
  return acquire_permit();
}

ClientResult<std::unique_ptr<api::ConnectionPermit>> SimulatedClient::acquire_upload_permit() {
  return acquire_permit();
}

}  // namespace vek::simulation
