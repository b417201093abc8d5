/*
 * Builds the client and carries out its reconstruction queries, permit requests and term-data
 * downloads. A query makes its URL from the endpoint, takes a call id and passes a wrapper from
 * make_retry to run_json_query, which sends over the authenticated client and parses the body. The
 * choice between API versions is made in one place, above the single-version query, and version-1
 * answers are converted there so that its callers see version-2 records. Permits come from the
 * endpoint's controllers, and a download receives its permit from the caller.
 */
#include "vek/client/remote_client.h"

#include <fmt/format.h>

#include <utility>

#include "vek/client/api_connection_permit.h"
#include "vek/client/concurrency_controller_cache.h"
#include "vek/client/reconstruction_shapes.h"
#include "vek/client/term_data_download.h"
#include "vek/client/transfer_telemetry.h"
#include "vek/client/url_parse.h"
#include "vek/runtime/logging.h"

namespace vek::client {

std::atomic<std::uint64_t> FN_CALL_ID{1};

namespace logging = runtime::logging;
using api::ClientError;
using api::ClientResult;

// Returns the value before the increment. Relaxed order is enough because an id only has to be
// unique; no other memory is published through it.
std::uint64_t next_call_id() { return FN_CALL_ID.fetch_add(1, std::memory_order_relaxed); }

ClientError internal_error(std::string message) {
  return ClientError::InternalError{api::GenericError{std::move(message), {}}};
}

// Runs for each wrapper that make_retry builds, so the stored hooks are passed without being moved
// from.
void RetryHooks::apply(RetryWrapper& wrapper) const {
  if (sleeper) wrapper.with_sleeper(sleeper);
  if (random) wrapper.with_random(random);
}

namespace {

// Text for log events only; the Range header is formed separately in run_json_query.
std::string range_field(const std::optional<api::FileRange>& range) {
  return range ? "Some(" + range->debug() + ")" : "None";
}

// Two entries give "[a, b]" with each one quoted, and an empty list gives "[]".
std::string hex_list_field(const std::vector<std::string>& hexes) {
  std::string out = "[";
  for (std::size_t i = 0; i < hexes.size(); ++i) {
    if (i > 0) out += ", ";
    out += logging::quoted(hexes[i]);
  }
  return out + "]";
}

// A JSON call of the common shape: a fresh GET of `url` per attempt, with `range` as its
// Range header when given, read whole as record R. Once `stop` is requested, an attempt is
// refused before it sends, as a term-data download's URL provider refuses one.
template <typename R>
ClientResult<R> run_json_query(RetryWrapper wrapper, const ClientWithMiddleware& client,
                               const std::string& url, std::optional<api::FileRange> range,
                               api::JsonResult<R> (*read)(std::span<const std::uint8_t>),
                               std::stop_token stop = {}) {
  std::optional<std::string> range_value;
  // Formed once, since the header is the same for each attempt; without a range no Range header is
  // added.
  if (range) range_value = "bytes=" + api::to_string(api::to_http_range(*range));
  // The wrapper needs the token as well, to end its sleep between attempts; the check in the
  // lambda only covers the moment before a send. A default token can never be stopped, so callers
  // that pass none run to the end.
  wrapper.with_stop(stop);
  return std::move(wrapper).run_with_send_and_extract_json<R>(
      [&](const RequestExtensions& extensions) -> SendResult {
        // Asked again for each attempt, because the stop may come during an earlier attempt or the
        // wait after it. This check does not interrupt a request that is already being sent.
        if (stop.stop_requested()) {
          return common::err(
              SendError::from_middleware(ClientError::other("the download was cancelled")));
        }
        http::Request request("GET", url);
        if (range_value) request.header("Range", *range_value);
        // The wrapper's extensions must travel with the request, as this is the path by which they
        // reach the client's middleware.
        return client.send(std::move(request), extensions);
      },
      [read](std::string_view body) -> std::optional<R> {
        auto parsed = read(std::span<const std::uint8_t>(
            reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
        // A body that is not a valid R is reported as an empty optional; the parser's error text
        // goes no further.
        if (!parsed.ok()) return std::nullopt;
        return std::move(parsed).value();
      });
}

// Maps a record type to the function that parses it, so get_reconstruction_impl can be written
// once for both versions. The general template has no body: using a further record type without
// adding a specialization fails at link time.
template <typename R>
api::JsonResult<R> (*reader_for())(std::span<const std::uint8_t>);
template <>
api::JsonResult<api::QueryReconstructionResponse> (*reader_for())(std::span<const std::uint8_t>) {
  return api::read_query_reconstruction_response;
}
template <>
api::JsonResult<api::QueryReconstructionResponseV2> (*reader_for())(
    std::span<const std::uint8_t>) {
  return api::read_query_reconstruction_response_v2;
}

}  // namespace

ClientResult<std::shared_ptr<RemoteClient>> RemoteClient::create(
    const runtime::VekContext& ctx, std::string endpoint, std::optional<AuthConfig> auth,
    std::string session_id, bool dry_run, CustomHeaders custom_headers, RetryHooks retry_hooks) {
  return new_with_socket(ctx, std::move(endpoint), std::move(auth), std::move(session_id),
                         dry_run, std::nullopt, std::move(custom_headers), std::move(retry_hooks));
}

// The endpoint, session id and authenticated client are read by several steps here, so they are
// moved only in the final constructor call. The first step that fails ends the build and no client
// is returned; only the missing telemetry object is acceptable.
ClientResult<std::shared_ptr<RemoteClient>> RemoteClient::new_with_socket(
    const runtime::VekContext& ctx, std::string endpoint, std::optional<AuthConfig> auth,
    std::string session_id, bool dry_run, std::optional<std::string> socket_path,
    CustomHeaders custom_headers, RetryHooks retry_hooks) {
  auto authenticated =
      build_auth_http_client(ctx, auth, session_id, socket_path, custom_headers);
  if (!authenticated.ok()) return common::err(std::move(authenticated).error());
  // Has to run while the result still holds the authenticated client, which is moved out at the
  // end. A null pointer is a normal outcome and is checked for wherever telemetry is used.
  std::shared_ptr<TransferTelemetry> telemetry = TransferTelemetry::maybe_new(
      ctx, endpoint, session_id, dry_run, authenticated.value(), custom_headers);
  // Passing no auth in place of the caller's is what keeps the credentials out of requests to
  // presigned URLs.
  auto presigned =
      build_auth_http_client(ctx, std::nullopt, session_id, socket_path, custom_headers);
  if (!presigned.ok()) return common::err(std::move(presigned).error());
  auto shard_upload =
      build_auth_http_client_no_read_timeout(ctx, auth, session_id, socket_path, custom_headers);
  if (!shard_upload.ok()) return common::err(std::move(shard_upload).error());
  // The namespace is spelled out because inside the class the bare name finds the member function
  // upload_controller() instead; the same holds for the download lookup.
  auto upload = client::upload_controller(ctx, endpoint);
  if (!upload.ok()) return common::err(internal_error(upload.error()));
  auto download = client::download_controller(ctx, endpoint);
  if (!download.ok()) return common::err(internal_error(download.error()));
  // The constructor is private, which rules out std::make_shared, so the object is created with
  // new and wrapped at once.
  return std::shared_ptr<RemoteClient>(new RemoteClient(
      ctx, std::move(endpoint), std::move(authenticated).value(), std::move(presigned).value(),
      std::move(shard_upload).value(), std::move(upload).value(), std::move(download).value(),
      std::move(telemetry), dry_run, std::move(retry_hooks)));
}

// Takes over parts that are already built and cannot report a failure. Both learned API versions
// keep their initial 0, which means that nothing has been learned yet.
RemoteClient::RemoteClient(runtime::VekContext ctx, std::string endpoint,
                           ClientWithMiddleware authenticated, ClientWithMiddleware presigned,
                           ClientWithMiddleware shard_upload,
                           std::shared_ptr<AdaptiveConcurrencyController> upload,
                           std::shared_ptr<AdaptiveConcurrencyController> download,
                           std::shared_ptr<api::TransferTelemetry> telemetry, bool dry_run,
                           RetryHooks retry_hooks)
    : endpoint_(std::move(endpoint)),
      ctx_(std::move(ctx)),
      authenticated_client_(std::move(authenticated)),
      presigned_url_client_(std::move(presigned)),
      shard_upload_client_(std::move(shard_upload)),
      upload_controller_(std::move(upload)),
      download_controller_(std::move(download)),
      telemetry_(std::move(telemetry)),
      dry_run_(dry_run),
      retry_hooks_(std::move(retry_hooks)) {}

// The place where the wrappers of this file's calls are made. One created directly would miss the
// injected sleeper and random source and really wait in tests.
RetryWrapper RemoteClient::make_retry(std::string_view api_tag) const {
  RetryWrapper wrapper = RetryWrapper::create(ctx_, api_tag);
  retry_hooks_.apply(wrapper);
  return wrapper;
}

// Queries one fixed version and neither falls back nor learns. An empty optional means that the
// server answered 416; other failures are passed on as errors.
template <typename R>
ClientResult<std::optional<R>> RemoteClient::get_reconstruction_impl(
    const core::DataHash& file_hash, std::optional<api::FileRange> bytes_range,
    std::string_view version, std::stop_token stop) {
  // The version text also becomes the first part of the URL path, so an unknown one is refused
  // here before a request is formed.
  std::string_view api_tag;
  if (version == "v1") {
    api_tag = "cas::get_reconstruction_v1";
  } else if (version == "v2") {
    api_tag = "cas::get_reconstruction_v2";
  } else {
    return common::err(internal_error(
        fmt::format("unsupported reconstruction API version: {}", version)));
  }
  std::string hex = file_hash.hex();
  auto url = parse_absolute_url(fmt::format("{}/{}/reconstructions/{}", endpoint_, version, hex));
  // Taken before the URL is checked, so a call with an unusable URL still uses up an id.
  std::uint64_t call_id = next_call_id();
  if (!url.ok()) return common::err(ClientError(url.error()));

  std::string id_text = std::to_string(call_id);
  std::string range_text = range_field(bytes_range);
  logging::log_event(logging::Level::kDebug, {{"message", "Starting get_reconstruction API call"},
                                              {"call_id", id_text},
                                              {"file_id", hex},
                                              {"bytes_range", range_text},
                                              {"api_version", version}});
  RetryWrapper wrapper = make_retry(api_tag);
  // A range starting past the file's end is a normal way for a reader to find that end, so 416 is
  // declared as expected.
  wrapper.expected_416();
  auto answer = run_json_query<R>(std::move(wrapper), authenticated_client_, *url, bytes_range,
                                  reader_for<R>(), stop);
  if (!answer.ok()) {
    const ClientError& error = answer.error();
    // Both conditions are needed: only a request error carrying this status is turned into "no
    // data", and a cancelled download, for one, remains an error.
    if (error.is<ClientError::RequestError>() && error.status() == 416) {
      return std::optional<R>();
    }
    return common::err(std::move(answer).error());
  }
  // Reached only with a parsed record; a 416 or an error leaves just the starting event for this
  // call id.
  logging::log_event(logging::Level::kDebug, {{"message", "Completed get_reconstruction API call"},
                                              {"call_id", id_text},
                                              {"file_id", hex},
                                              {"bytes_range", range_text},
                                              {"api_version", version}});
  return std::optional<R>(std::move(answer).value());
}

// The template's body is visible only in this source file, so callers elsewhere link against these
// two instantiations. A new record type needs another one here.
template ClientResult<std::optional<api::QueryReconstructionResponse>>
RemoteClient::get_reconstruction_impl<api::QueryReconstructionResponse>(
    const core::DataHash&, std::optional<api::FileRange>, std::string_view, std::stop_token);
template ClientResult<std::optional<api::QueryReconstructionResponseV2>>
RemoteClient::get_reconstruction_impl<api::QueryReconstructionResponseV2>(
    const core::DataHash&, std::optional<api::FileRange>, std::string_view, std::stop_token);

ClientResult<std::optional<api::QueryReconstructionResponse>> RemoteClient::get_reconstruction_v1(
    const core::DataHash& file_hash, std::optional<api::FileRange> bytes_range,
    std::stop_token stop) {
  return get_reconstruction_impl<api::QueryReconstructionResponse>(file_hash, bytes_range, "v1",
                                                                   std::move(stop));
}

// A configured version is binding; leaving it unset turns on the automatic choice with its
// fallback.
ClientResult<std::optional<api::QueryReconstructionResponseV2>> RemoteClient::get_reconstruction(
    const core::DataHash& file_hash, std::optional<api::FileRange> bytes_range,
    std::stop_token stop) {
  return get_reconstruction_with_version_override(
      file_hash, bytes_range, ctx_.config->client.reconstruction_api_version, std::move(stop));
}

// Version 1 is run directly when it is asked for or has been learned. Otherwise version 2 is
// tried, and only an automatic choice may go on to version 1 or change what later calls use.
ClientResult<std::optional<api::QueryReconstructionResponseV2>>
RemoteClient::get_reconstruction_with_version_override(const core::DataHash& file_hash,
                                                       std::optional<api::FileRange> bytes_range,
                                                       std::optional<std::uint32_t> version,
                                                       std::stop_token stop) {
  using V2 = std::optional<api::QueryReconstructionResponseV2>;
  // Remembered separately because the chosen number alone no longer tells whether it was requested
  // or learned, and only the automatic case may fall back or store.
  const bool automatic = !version.has_value();
  std::uint32_t chosen = version.value_or(reconstruction_api_version_in_use());
  // Here 0 means that nothing has been learned, so the newer version is tried. An explicit 0 is
  // not replaced and fails below as unsupported.
  if (automatic && chosen == 0) chosen = 2;

  // Keeps the three outcomes apart: an error stays an error, an empty answer stays empty, and only
  // a real record is converted. The double dereference goes through the result and then the
  // optional.
  auto run_v1 = [&]() -> ClientResult<V2> {
    auto v1 = get_reconstruction_v1(file_hash, bytes_range, stop);
    if (!v1.ok()) return common::err(std::move(v1).error());
    if (!v1->has_value()) return V2();
    return V2(to_v2(std::move(**v1)));
  };

  if (chosen == 1) return run_v1();
  if (chosen != 2) {
    return common::err(
        internal_error(fmt::format("unsupported reconstruction API version: {}", chosen)));
  }
  auto v2 = get_reconstruction_impl<api::QueryReconstructionResponseV2>(file_hash, bytes_range,
                                                                        "v2", stop);
  if (v2.ok()) {
    // An empty answer from a 416 also counts as success, since it shows that the version-2 route
    // is served.
    if (automatic) reconstruction_api_version_in_use_.store(2, std::memory_order_relaxed);
    return v2;
  }
  std::optional<std::uint16_t> status = v2.error().status();
  // Without a status, as on a broken connection, both comparisons are false and the error is
  // returned. So is a 503: it says nothing about whether the route exists.
  if (!automatic || !(status == 404 || status == 501)) return v2;

  logging::log_event(logging::Level::kInfo,
                     {{"message", "V2 reconstruction not available, falling back to V1"},
                      {"status", std::to_string(*status)}});
  // From here the outcome is version 1's, including its error; the version-2 failure is only
  // logged.
  auto fallback = run_v1();
  // Stored only after version 1 has worked. If a 404 came from both versions, nothing is learned
  // and version 2 remains the first choice. Once 1 is stored, a later automatic call that reads it
  // goes straight to version 1 and never probes version 2 again.
  if (fallback.ok()) reconstruction_api_version_in_use_.store(1, std::memory_order_relaxed);
  return fallback;
}

// Asks for the whole file over version 1, whatever version is configured or learned. On success
// the outer optional is filled and the second member of the pair is empty. A 416 has no special
// meaning here and comes back as an error.
ClientResult<std::optional<std::pair<core::MDBFileInfo, std::optional<core::DataHash>>>>
RemoteClient::get_file_reconstruction_info(const core::DataHash& file_hash) {
  using Answer = std::optional<std::pair<core::MDBFileInfo, std::optional<core::DataHash>>>;
  std::string hex = file_hash.hex();
  auto url = parse_absolute_url(fmt::format("{}/v1/reconstructions/{}", endpoint_, hex));
  std::uint64_t call_id = next_call_id();
  if (!url.ok()) return common::err(ClientError(url.error()));
  logging::log_event(logging::Level::kInfo,
                     {{"message", "RemoteClient::get_file_reconstruction"}, {"file.hash", hex}});
  std::string id_text = std::to_string(call_id);
  logging::log_event(logging::Level::kDebug,
                     {{"message", "Starting get_file_reconstruction_info API call"},
                      {"call_id", id_text},
                      {"file_hash", hex}});
  auto answer = run_json_query<api::QueryReconstructionResponse>(
      make_retry("cas::get_reconstruction_info"), authenticated_client_, *url, std::nullopt,
      api::read_query_reconstruction_response);
  if (!answer.ok()) return common::err(std::move(answer).error());
  // The terms are read, not moved, so the count logged below is still right.
  core::MDBFileInfo info = file_info_from_terms(file_hash, answer->terms);
  std::string terms_count = std::to_string(answer->terms.size());
  logging::log_event(logging::Level::kDebug,
                     {{"message", "Completed get_file_reconstruction_info API call"},
                      {"call_id", id_text},
                      {"file_hash", hex},
                      {"terms_count", terms_count}});
  return Answer(std::in_place, std::move(info), std::nullopt);
}

// Puts all the hashes into the query string of one GET. They are sent in the given order with
// duplicates kept, and an empty list is not treated specially: the URL then ends in "?".
ClientResult<api::BatchQueryReconstructionResponse> RemoteClient::batch_get_reconstruction(
    const std::vector<core::DataHash>& file_hashes) {
  std::string text = fmt::format("{}/v1/reconstructions?", endpoint_);
  std::vector<std::string> hexes;
  hexes.reserve(file_hashes.size());
  for (std::size_t i = 0; i < file_hashes.size(); ++i) {
    // The hex texts are kept because both the URL and the two log events need them.
    hexes.push_back(file_hashes[i].hex());
    if (i > 0) text += "&";
    // Two hashes A and B give "file_id=A&file_id=B"; the separator goes before each entry but the
    // first.
    text += "file_id=" + hexes.back();
  }
  auto url = parse_absolute_url(text);
  std::uint64_t call_id = next_call_id();
  if (!url.ok()) return common::err(ClientError(url.error()));
  std::string id_text = std::to_string(call_id);
  std::string ids = hex_list_field(hexes);
  logging::log_event(logging::Level::kInfo,
                     {{"message", "Starting batch_get_reconstruction API call"},
                      {"call_id", id_text},
                      {"file_ids", ids}});
  auto answer = run_json_query<api::BatchQueryReconstructionResponse>(
      make_retry("cas::batch_get_reconstruction"), authenticated_client_, *url, std::nullopt,
      api::read_batch_query_reconstruction_response);
  if (!answer.ok()) return common::err(std::move(answer).error());
  std::string count = std::to_string(answer->files.size());
  logging::log_event(logging::Level::kInfo,
                     {{"message", "Completed batch_get_reconstruction API call"},
                      {"call_id", id_text},
                      {"file_ids", ids},
                      {"response_count", count}});
  return answer;
}

// The caller owns the permit and normally hands it to get_file_term_data, which takes it over.
ClientResult<std::unique_ptr<api::ConnectionPermit>> RemoteClient::acquire_download_permit() {
  auto permit = download_controller_->acquire_connection_permit();
  if (!permit.ok()) return common::err(std::move(permit).error());
  if (telemetry_) {
    // Read after the permit was obtained, so that the count can include this one; read earlier,
    // the peak would come out too low.
    telemetry_->raise_peak_concurrency(download_controller_->semaphore()->active_permits());
  }
  // Wraps the controller's own permit in the type behind the general interface, so callers need
  // not know the controller.
  return std::unique_ptr<api::ConnectionPermit>(
      std::make_unique<ApiConnectionPermit>(std::move(permit).value()));
}

ClientResult<std::unique_ptr<api::ConnectionPermit>> RemoteClient::acquire_upload_permit() {
  auto permit = upload_controller_->acquire_connection_permit();
  if (!permit.ok()) return common::err(std::move(permit).error());
  if (telemetry_) {
    // Feeds the same peak as the downloads do. Each side reports the count of its own controller,
    // so the value is not a sum of both directions.
    telemetry_->raise_peak_concurrency(upload_controller_->semaphore()->active_permits());
  }
  return std::unique_ptr<api::ConnectionPermit>(
      std::make_unique<ApiConnectionPermit>(std::move(permit).value()));
}

// Joins the client's parts for one download: a fresh retry wrapper, the HTTP client without
// credentials and the buffer pool shared by this client's downloads. The URL provider, the permit
// and the callback are moved in, so the caller keeps none of them.
ClientResult<api::TermData> RemoteClient::get_file_term_data(
    std::unique_ptr<api::URLProvider> url_provider, std::unique_ptr<api::ConnectionPermit> permit,
    api::ProgressCallback progress, std::optional<std::uint64_t> uncompressed_len) {
  return download_term_data(make_retry("s3::get_range"), presigned_url_client_, term_buffers_,
                            std::move(url_provider), std::move(permit), std::move(progress),
                            uncompressed_len);
}

// Returns a shared owner, so the object can outlive the client; callers have to allow for null.
std::shared_ptr<api::TransferTelemetry> RemoteClient::transfer_telemetry() const {
  return telemetry_;
}

}  // namespace vek::client
