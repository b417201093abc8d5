// RemoteClient: the Client that talks HTTP to one CAS endpoint.
//
// Built once per download group and then shared; every operation may run on many threads at
// once without outside locking. After construction only the two learned API versions change
// (relaxed atomics: concurrent calls may both try version 2 before either stores the outcome,
// and the last store wins).
//
// Three HTTP clients serve it: the authenticated one for every CAS route, one without
// credentials for presigned object-storage URLs (they carry their own authorisation), and an
// authenticated one without read time-out for long shard uploads. The endpoint's upload and
// download concurrency controllers are shared with every client of the same endpoint built
// from the same context. Every CAS call takes a call id from the process-wide FN_CALL_ID and
// runs through a RetryWrapper named by its api tag.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vek/api/buffer_pool.h"
#include "vek/api/client.h"
#include "vek/client/adaptive_concurrency_controller.h"
#include "vek/client/auth_config.h"
#include "vek/client/http_client_builder.h"
#include "vek/client/middleware.h"
#include "vek/client/retry_wrapper.h"
#include "vek/runtime/context/vek_context.h"

namespace vek::client {

// The next call id of every CAS API call in the process; the first call takes 1.
extern std::atomic<std::uint64_t> FN_CALL_ID;

// Takes the next call id.
std::uint64_t next_call_id();
// ClientError::InternalError with a message.
api::ClientError internal_error(std::string message);

// How the client's retry loops wait between attempts; empty members keep the real sleep and
// random jitter. Tests inject their own so that no back-off is waited for.
struct RetryHooks {
  Sleeper sleeper;
  RandomUnit random;
  void apply(RetryWrapper& wrapper) const;
};

class RemoteClient final : public api::Client {
 public:
  // new_with_socket without a socket path.
  static api::ClientResult<std::shared_ptr<RemoteClient>> create(
      const runtime::VekContext& ctx, std::string endpoint, std::optional<AuthConfig> auth,
      std::string session_id, bool dry_run, CustomHeaders custom_headers,
      RetryHooks retry_hooks = {});
  // Builds the three HTTP clients (over the Unix socket when a path is given) and looks up the
  // endpoint's controllers. Fails when a client or a controller cannot be built.
  static api::ClientResult<std::shared_ptr<RemoteClient>> new_with_socket(
      const runtime::VekContext& ctx, std::string endpoint, std::optional<AuthConfig> auth,
      std::string session_id, bool dry_run, std::optional<std::string> socket_path,
      CustomHeaders custom_headers, RetryHooks retry_hooks = {});

  RemoteClient(const RemoteClient&) = delete;
  RemoteClient& operator=(const RemoteClient&) = delete;

  // Client, in slot order.
  api::ClientResult<std::optional<std::pair<core::MDBFileInfo, std::optional<core::DataHash>>>>
  get_file_reconstruction_info(const core::DataHash& file_hash) override;
  api::ClientResult<std::optional<api::QueryReconstructionResponseV2>> get_reconstruction(
      const core::DataHash& file_hash, std::optional<api::FileRange> bytes_range,
      std::stop_token stop = {}) override;
  api::ClientResult<api::BatchQueryReconstructionResponse> batch_get_reconstruction(
      const std::vector<core::DataHash>& file_hashes) override;
  api::ClientResult<std::unique_ptr<api::ConnectionPermit>> acquire_download_permit() override;
  api::ClientResult<api::TermData> get_file_term_data(
      std::unique_ptr<api::URLProvider> url_provider,
      std::unique_ptr<api::ConnectionPermit> permit, api::ProgressCallback progress,
      std::optional<std::uint64_t> uncompressed_len) override;
  api::ClientResult<std::optional<api::SharedBytes>> query_for_global_dedup_shard(
      const std::string& prefix, const core::DataHash& chunk_hash) override;
  api::ClientResult<std::unique_ptr<api::ConnectionPermit>> acquire_upload_permit() override;
  api::ClientResult<void> upload_shard(api::SharedBytes shard,
                                       std::unique_ptr<api::ConnectionPermit> permit,
                                       api::ShardProgressCallback progress) override;
  api::ClientResult<std::uint64_t> upload_vorb(const std::string& prefix,
                                               api::SerializedVorbObject vorb,
                                               api::ProgressCallback progress,
                                               std::unique_ptr<api::ConnectionPermit> permit)
      override;
  api::ClientResult<api::FileChunkHashesResponse> get_file_chunk_hashes(
      const core::DataHash& file_hash, std::vector<api::FileRange> dirty_ranges) override;
  std::shared_ptr<api::TransferTelemetry> transfer_telemetry() const override;

  // The version choice of get_reconstruction with `version` in place of the configured one:
  // set, it is used as given (1 or 2; anything else fails without a request); unset, the
  // learned version is used (2 until a fallback), and a 404 or 501 on version 2 falls back to
  // version 1 for this and every later call.
  api::ClientResult<std::optional<api::QueryReconstructionResponseV2>>
  get_reconstruction_with_version_override(const core::DataHash& file_hash,
                                           std::optional<api::FileRange> bytes_range,
                                           std::optional<std::uint32_t> version,
                                           std::stop_token stop = {});
  // The version-1 query, unconverted; none for a range at or beyond the file's end (416).
  api::ClientResult<std::optional<api::QueryReconstructionResponse>> get_reconstruction_v1(
      const core::DataHash& file_hash, std::optional<api::FileRange> bytes_range,
      std::stop_token stop = {});
  // The query of both versions ("v1" or "v2"), reading answer record R. Once `stop` is
  // requested no attempt is sent (it fails as the middleware error "the download was
  // cancelled") and the sleep before a retry ends.
  template <typename R>
  api::ClientResult<std::optional<R>> get_reconstruction_impl(
      const core::DataHash& file_hash, std::optional<api::FileRange> bytes_range,
      std::string_view version, std::stop_token stop = {});

  // The version choice of upload_shard with `version` in place of the configured one: set, it
  // is used as given (0 or 2 for version 2, 1 for version 1, anything else fails before
  // sending) and nothing is learned; unset, the learned version is used (version 2 until a
  // fallback succeeded), and a 404 or 501 on version 2 falls back to version 1 with a new
  // permit, for this and, once it succeeded, every later upload.
  api::ClientResult<void> upload_shard_with_version_override(
      api::SharedBytes shard, std::unique_ptr<api::ConnectionPermit> permit,
      api::ShardProgressCallback progress, std::optional<std::uint32_t> version);
  // The whole shard in one POST, answered by one JSON record.
  api::ClientResult<void> upload_shard_v1(api::SharedBytes shard,
                                          std::unique_ptr<api::ConnectionPermit> permit,
                                          api::ShardProgressCallback progress);
  // The shard streamed in reporting blocks, answered by the server's progress frames. After
  // a failure the callback is told to take back every byte count it was given.
  api::ClientResult<void> upload_shard_v2(api::SharedBytes shard,
                                          std::unique_ptr<api::ConnectionPermit> permit,
                                          api::ShardProgressCallback progress);

  const std::string& endpoint() const { return endpoint_; }
  std::uint32_t shard_api_version_in_use() const {
    return shard_api_version_in_use_.load(std::memory_order_relaxed);
  }
  std::uint32_t reconstruction_api_version_in_use() const {
    return reconstruction_api_version_in_use_.load(std::memory_order_relaxed);
  }
  bool dry_run() const { return dry_run_; }
  const std::shared_ptr<AdaptiveConcurrencyController>& download_controller() const {
    return download_controller_;
  }
  const std::shared_ptr<AdaptiveConcurrencyController>& upload_controller() const {
    return upload_controller_;
  }

 private:
  RemoteClient(runtime::VekContext ctx, std::string endpoint, ClientWithMiddleware authenticated,
               ClientWithMiddleware presigned, ClientWithMiddleware shard_upload,
               std::shared_ptr<AdaptiveConcurrencyController> upload,
               std::shared_ptr<AdaptiveConcurrencyController> download,
               std::shared_ptr<api::TransferTelemetry> telemetry, bool dry_run,
               RetryHooks retry_hooks);

  RetryWrapper make_retry(std::string_view api_tag) const;

  const std::string endpoint_;
  const runtime::VekContext ctx_;
  const ClientWithMiddleware authenticated_client_;
  const ClientWithMiddleware presigned_url_client_;
  const ClientWithMiddleware shard_upload_client_;
  const std::shared_ptr<AdaptiveConcurrencyController> upload_controller_;
  const std::shared_ptr<AdaptiveConcurrencyController> download_controller_;
  // None when dry_run is set, telemetry is off, or the endpoint is no http(s) URL.
  const std::shared_ptr<api::TransferTelemetry> telemetry_;
  std::atomic<std::uint32_t> reconstruction_api_version_in_use_{0};
  std::atomic<std::uint32_t> shard_api_version_in_use_{0};
  const bool dry_run_;
  const RetryHooks retry_hooks_;
  // Decoded term data buffers, recycled from one download to the next.
  api::BufferPool term_buffers_;
};

}  // namespace vek::client
