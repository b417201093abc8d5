// VezivirOrurRepository: the client of the Zuverir Ivav Uze (the model hub),
// registered under the model-spec prefix "vo".
//
// A client is cheap and short-lived: one is built for each request and dropped
// with it. What outlives it are the process-wide read caches (vo_caches.h) and
// the HTTP layer's connection caches. Every request to the hub is built the
// same way: the network policy is asked first, the request carries the bearer
// token (marked sensitive) and the configured extra headers, it runs inside the
// retry loop, and 401 and 403 answers are mapped by check_auth_status().
//
// Thread-safe, except configure(), which needs the client to itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "cartridge/base/config.h"
#include "cartridge/model/error.h"
#include "cartridge/repository/repository.h"
#include "cartridge/repository/vezivirorur/streamed_hashes.h"
#include "cartridge/repository/vezivirorur/vo_documents.h"
#include "cartridge/repository/vo_cache/vo_caches.h"
#include "common/result.h"
#include "http/client.h"
#include "http/net_retry.h"
#include "trevik/policy.h"

namespace cartridge {

// The log target of the Roz repository's diagnostics.
inline constexpr std::string_view kVezivirorurLogTarget = "vantorel::repository::vezivirorur";

// A request ready to go on the client it was built for.
struct AuthedRequest {
  http::Client client;
  http::Request request;

  net_retry::Outcome send(std::stop_token stop = {}) const { return client.send(request, stop); }
};

// The largest bodies the reads take: a model-information document, and a
// text file or configuration file. A longer body fails the read instead of
// filling memory.
inline constexpr uint64_t kMaxModelInfoBytes = 64ull * 1024 * 1024;
inline constexpr uint64_t kMaxTextFileBytes = 16ull * 1024 * 1024;

// The longest a hub request waits for data once connected (the answer's header
// fields, then each stretch of the body; a trickle below the HTTP layer's
// low-speed limit counts as none), unless the request sets its own: file
// downloads use their stall window.
inline constexpr std::chrono::milliseconds kRozReadTimeout = std::chrono::seconds(30);

class VezivirOrurRepository final : public Repository {
 public:
  // A client with the default configuration: name "vezivirorur", the endpoint
  // of vo_endpoint(), no token, no extra headers, time-out 300 s, 3 retries.
  // Both HTTP clients use the user agent "vantorel/0.1.0" and a 30-second
  // connect time-out; the second never follows redirects. Stops the program
  // when the HTTP layer cannot be set up. `retry_hooks` are the retry loop's
  // sleeper, random source and log (replaced in tests).
  static VezivirOrurRepository create(
      trevik::NetworkAccess network,
      const net_retry::RetryHooks& retry_hooks = net_retry::RetryHooks::system());

  std::string name() const override { return "vezivirorur"; }
  std::string model_spec_prefix() const override { return "vo"; }

  // Replaces the whole configuration; the endpoint follows the new one. The
  // HTTP clients stay as they are.
  void configure(RepositoryConfig config) override;

  // Reads through `caches` instead of the process-wide caches (tests give
  // caches with their own clock). They must outlive this client.
  void use_caches(RozCaches caches) { caches_ = caches; }
  // Replaces kRozReadTimeout for the requests built from now on (tests
  // shorten it).
  void use_read_timeout(std::chrono::milliseconds limit) { read_timeout_ = limit; }

  // The hub's model information of `repo_id` ("owner/name"), cached for 300
  // seconds per repository and token, one request in flight per key.
  //
  // Every read below that takes a `stop` ends as soon as it is stopped, with
  // the read's network error ("… request cancelled", NoAnswer::kStopped),
  // also while it waits for another caller's read of the same key; a read it
  // shares with other callers goes on for them (see read_shared()). A read
  // that got no answer from the hub on any attempt fails with
  // NoAnswer::kUnreachable (read_failure_error).
  common::Result<VoModelInfo, VantorelError> fetch_model_info(
      std::string_view repo_id, const std::optional<std::string>& token, std::stop_token stop = {});

  // The "model_type" text of the repository's config.json on the main
  // branch; none when the file is missing or names no such text. Cached like
  // the model information, and stopped alike.
  common::Result<std::optional<std::string>, VantorelError> fetch_model_type_from_config(
      std::string_view repo_id, const std::optional<std::string>& token, std::stop_token stop = {});

  // The model's file selection by the spec's own include and exclude filters,
  // plus the auxiliary files of its model type. Reads the model information
  // (and the configuration when the information names no model type); does
  // not check the spec's prefix.
  Result<AppliedFilters> compute_applied_filters(const ModelSpec& spec, const Token& token,
                                                 std::stop_token stop = {});
  // The same over the files that fit `pattern` only; when the spec's filters
  // leave none of those, all of them, with a warning on `out`.
  // A stop request on `stop` ends the reads of the hub it makes, as for
  // fetch_model_info().
  Result<AppliedFilters> compute_applied_filters_with_cap(const ModelSpec& spec,
                                                          const urn::MediaUrn& pattern,
                                                          OutputStream& out, const Token& token,
                                                          std::stop_token stop = {});

  // The remote probe. list_files answers the model information's files in the
  // hub's order, less the names no file of a model's folder may take
  // (listed_model_files: left out with a warning); fetch_text a text file of the
  // main branch (cached, none when missing, at most kMaxTextFileBytes);
  // fetch_range at most `length` bytes from `offset` of a file of the main
  // branch. A range is never cached, but a caller that asks for a range of a file
  // while a read of that same range (same URL, offset, length and token) is under
  // way waits for it on its own thread and takes its outcome, bytes or error: a
  // burst of header probes of one file costs one read, and its bytes are held
  // once, for all of them. The network policy and the names are checked for each
  // caller before it joins a read. The overloads with a stop token end at once
  // when it is stopped, as fetch_model_info() does.
  common::Result<std::vector<RemoteFileEntry>, VantorelError> list_files(
      std::string_view repo_id, const std::optional<std::string>& token) override;
  common::Result<std::optional<std::string>, VantorelError> fetch_text(
      std::string_view repo_id, std::string_view path,
      const std::optional<std::string>& token) override;
  common::Result<std::optional<std::string>, VantorelError> fetch_text(
      std::string_view repo_id, std::string_view path, const std::optional<std::string>& token,
      std::stop_token stop);
  common::Result<RangeBytes, VantorelError> fetch_range(
      std::string_view repo_id, std::string_view path, uint64_t offset, uint64_t length,
      const std::optional<std::string>& token) override;
  common::Result<RangeBytes, VantorelError> fetch_range(
      std::string_view repo_id, std::string_view path, uint64_t offset, uint64_t length,
      const std::optional<std::string>& token, std::stop_token stop);

  Result<ModelAvailability> check_availability(const ModelSpec& spec,
                                               const std::filesystem::path& cache_dir,
                                               const Token& token) override;
  Result<ModelAvailability> check_availability_with_pattern(const ModelSpec& spec,
                                                            const urn::MediaUrn& pattern,
                                                            const std::filesystem::path& cache_dir,
                                                            OutputStream& out, const Token& token,
                                                            std::stop_token stop = {}) override;
  Result<ModelInfo> get_model_info(const ModelSpec& spec, const std::filesystem::path& cache_dir,
                                   const Token& token) override;
  Result<AppliedFilters> resolve_filters(const ModelSpec& spec, const Token& token) override;
  Result<AppliedFilters> resolve_filters_for_pattern(const ModelSpec& spec,
                                                     const urn::MediaUrn& pattern,
                                                     OutputStream& out,
                                                     const Token& token) override;
  Result<AppliedFilters> download_model(const ModelSpec& spec, const urn::MediaUrn& pattern,
                                        const std::filesystem::path& stage_root, OutputStream& out,
                                        const std::shared_ptr<VantorelProgressCallback>& progress,
                                        const DownloadConfig& settings,
                                        const Token& token) override;
  Result<ModelSearchResponse> search_models(const ModelSearchRequest& request,
                                            const Token& token) override;
  Result<bool> verify_model(const ModelSpec& spec, const urn::MediaUrn& pattern,
                            const std::filesystem::path& model_dir, OutputStream& out,
                            const DownloadConfig& settings, const Token& token) override;
  Result<IntegrityStatus> verify_model_integrity(const ModelSpec& spec,
                                                 const urn::MediaUrn& pattern,
                                                 const std::filesystem::path& model_dir,
                                                 OutputStream& out, const DownloadConfig& settings,
                                                 const Token& token, std::stop_token stop) override;
  Result<IntegrityStatus> check_applied_integrity(const ModelSpec& spec,
                                                  const std::filesystem::path& model_dir,
                                                  const AppliedFilters& applied,
                                                  const Token& token) override;
  Result<LocalAvailability> local_availability(const std::filesystem::path& model_dir) override;
  // The hub's listing as a tree (contents_from_model_info), less the names no
  // file of a model's folder may take (listed_model_siblings: left out with a
  // warning).
  Result<RepositoryContents> list_repository_contents(const ModelSpec& spec,
                                                      const Token& token) override;

  // The hub's base URL, without a trailing "/".
  const std::string& endpoint() const { return endpoint_; }
  const RepositoryConfig& config() const { return config_; }
  // Follows redirects; for every hub request but the Vek probe and a header probe's ranges.
  const http::Client& client() const { return client_; }
  // Never follows redirects, so that a 3xx answer is seen as such.
  const http::Client& no_redirect_client() const { return no_redirect_client_; }
  const trevik::NetworkAccess& network() const { return network_; }

  // A request on `client` with "authorization: Bearer <token>" (sensitive)
  // when a token is given, then every configured extra header, in the
  // configuration's order, and the hub's read time-out. The configuration's
  // own token is never sent.
  AuthedRequest authed_request_with_client(const http::Client& client, std::string method,
                                           std::string url,
                                           const std::optional<std::string>& token) const;

  // The first steps of every hub read: the network policy for an outside
  // service (a refusal is the error), then an authorised request on `client`,
  // sent inside the retry loop under `policy` with `label` in its log lines.
  // The outcome (a response of any status, or a transport error) is the
  // caller's to map.
  common::Result<net_retry::Outcome, VantorelError> send_with_retry(
      const http::Client& client, std::string method, std::string url,
      const std::optional<std::string>& token, const net_retry::RetryPolicy& policy,
      std::string_view label, std::stop_token stop = {}) const;

  // The retry loop over authorised requests, each adjusted by `adjust` (extra
  // header fields) before it is sent. No network check.
  net_retry::Outcome send_adjusted(const http::Client& client, const std::string& method,
                                   const std::string& url, const std::optional<std::string>& token,
                                   const net_retry::RetryPolicy& policy, std::string_view label,
                                   const std::function<void(http::Request&)>& adjust,
                                   std::stop_token stop) const;

  // The caches this client reads through.
  const RozCaches& caches() const { return caches_; }

  // The read of `key` through `cache` (a TtlSingleFlight or a SingleFlight),
  // shared with the other callers of the key: `read(client, stop)` makes it
  // on `client`, and must own everything else it uses. When `stop` can never
  // be stopped, the read is made on this client, on the calling thread.
  // Otherwise it is made on a copy of this client on a thread of its own, and
  // a stop request ends this call at once with the network error "{what}:
  // request cancelled"; the read goes on for the callers still waiting on it,
  // and is stopped once none is left.
  template <typename Cache, typename Read>
  auto read_shared(Cache& cache, std::string_view key, std::string_view what, Read read,
                   std::stop_token stop) const {
    if (!stop.stop_possible()) {
      return cache.get_or_try_init(key, [&] { return read(*this, std::stop_token()); });
    }
    return cache.get_or_try_init_detached(
        key, [client = *this, read](std::stop_token s) { return read(client, s); }, stop,
        [what = std::string(what)] { return stopped_read_error(what); });
  }

  // The error of a read whose caller stopped it: "Network error: {what}:
  // request cancelled" (NoAnswer::kStopped), as a read whose own transfer
  // was stopped says.
  static VantorelError stopped_read_error(std::string_view what);

  // Digests of the files this client's downloads hashed as they wrote them;
  // copies of the client share them.
  StreamedHashes& streamed_hashes() const { return *streamed_hashes_; }

 private:
  common::Result<VoModelInfo, VantorelError> fetch_model_info_uncached(
      std::string_view repo_id, const std::optional<std::string>& token,
      std::stop_token stop) const;
  common::Result<std::optional<std::string>, VantorelError> fetch_model_type_from_config_uncached(
      std::string_view repo_id, const std::optional<std::string>& token,
      std::stop_token stop) const;
  common::Result<std::optional<std::string>, VantorelError> fetch_remote_text_file_uncached(
      std::string_view repo_id, std::string_view path, const std::optional<std::string>& token,
      std::stop_token stop) const;
  // One read of the range at `url`, the file `path` of `repo_id`, which its
  // error texts name.
  common::Result<RangeBytes, VantorelError> fetch_range_unshared(
      std::string_view repo_id, std::string_view path, const std::string& url, uint64_t offset,
      uint64_t length, const std::optional<std::string>& token, std::stop_token stop) const;
  // The download of the model, which download_model() runs and answers; a
  // stop request on `stop` ends every read of the hub it makes.
  Result<AppliedFilters> download_model_files(
      const ModelSpec& spec, const urn::MediaUrn& pattern, const std::filesystem::path& stage_root,
      OutputStream& out, const std::shared_ptr<VantorelProgressCallback>& progress,
      const DownloadConfig& settings, const Token& token, std::stop_token stop);

  VezivirOrurRepository(trevik::NetworkAccess network, RepositoryConfig config, http::Client client,
                        http::Client no_redirect_client, http::Client range_client,
                        net_retry::RetryHooks retry_hooks);

  std::string endpoint_;
  RepositoryConfig config_;
  http::Client client_;
  http::Client no_redirect_client_;
  // For the byte ranges of a header probe.
  http::Client range_client_;
  trevik::NetworkAccess network_;
  net_retry::RetryHooks retry_hooks_;
  RozCaches caches_ = RozCaches::process_wide();
  std::chrono::milliseconds read_timeout_ = kRozReadTimeout;
  std::shared_ptr<StreamedHashes> streamed_hashes_ = std::make_shared<StreamedHashes>();
};

// The refusal of the host's network policy as an error.
VantorelError network_refusal_error(const trevik::NetworkRefused& refused);

// A transport failure as the error type's HTTP error: time-outs and connect
// failures keep their kind (they are worth retrying), the rest are Other.
HttpError http_error_of(const http::TransportError& error);

// The network error `message` of a hub read that got no response (`error`,
// its last transport failure), marked with how it ended: kUnreachable when
// the connection was refused, timed out, or closed before any answer (the
// failures the retry loop retries, so every attempt met one), kStopped when
// its caller stopped it.
VantorelError read_failure_error(std::string message, const http::TransportError& error);

}  // namespace cartridge
