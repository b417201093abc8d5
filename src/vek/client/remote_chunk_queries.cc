// The remote client's chunk-level queries: the global dedup shard of a chunk and the chunk
// hashes of a file around its dirty ranges.
#include <fmt/format.h>

#include "vek/client/remote_client.h"
#include "vek/client/url_parse.h"
#include "vek/runtime/logging.h"

namespace vek::client {

namespace logging = runtime::logging;

namespace {
// The longest shard answer that is read; a longer one is a failed read.
constexpr size_t kMaxShardBodyBytes = size_t{1} << 30;
}  // namespace
using api::ClientError;
using api::ClientResult;

// Three outcomes: the shard's bytes, an empty optional when the run ended on an HTTP status, or an
// error when it ended without one, as on a failed connection. A body that cannot be read is an
// error too, although "found" has been logged by then.
ClientResult<std::optional<api::SharedBytes>> RemoteClient::query_for_global_dedup_shard(
    const std::string& prefix, const core::DataHash& chunk_hash) {
  using Answer = std::optional<api::SharedBytes>;
  api::Key key{prefix, chunk_hash};
  std::uint64_t call_id = next_call_id();
  auto url = parse_absolute_url(fmt::format("{}/v1/chunks/{}", endpoint_, key.to_string()));
  if (!url.ok()) return common::err(ClientError(url.error()));

  std::string id_text = std::to_string(call_id);
  std::string hex = chunk_hash.hex();
  logging::log_event(logging::Level::kDebug, {{"message", "Starting query_dedup API call"},
                                              {"call_id", id_text},
                                              {"prefix", prefix},
                                              {"chunk_hash", hex}});
  // Logs the end of the call with its outcome. It holds references to the locals above, so it must
  // not outlive this call. The error path without a status does not use it and leaves only the
  // starting event in the log.
  auto completed = [&](std::string_view result) {
    logging::log_event(logging::Level::kDebug, {{"message", "Completed query_dedup API call"},
                                                {"call_id", id_text},
                                                {"prefix", prefix},
                                                {"chunk_hash", hex},
                                                {"result", result}});
  };

  RetryWrapper wrapper = make_retry("cas::query_dedup");
  // A chunk without a shard is an ordinary answer to this query, so 404 is declared as expected
  // and errors are logged at info level.
  wrapper.expected_404().log_errors_as_info();
  // The processing step hands the response back unread, so the retry loop covers getting a
  // response but not reading its body. A body that breaks off below is not fetched again.
  auto response = std::move(wrapper).run_and_process<http::Response>(
      authenticated_client_, [&] { return http::Request("GET", *url); },
      [](http::Response r) -> common::Result<http::Response, RetryableRequestError> {
        return r;
      });
  if (!response.ok()) {
    // Any status the run ended on, a 404 first of all, means the CAS has no shard for it.
    if (response.error().status()) {
      completed("not_found");
      return Answer();
    }
    return common::err(std::move(response).error());
  }
  completed("found");
  // Kept for the error report below; an empty URL is passed on there as none.
  std::string answer_url = response->effective_url();
  auto body = response->read_to_string_at_most(kMaxShardBodyBytes);
  if (!body.ok()) {
    return common::err(ClientError::from_request_failure(api::RequestFailure::from_transport(
        {http::TransportError::Kind::Decode, body.error().text},
        answer_url.empty() ? std::nullopt : std::optional(answer_url))));
  }
  return Answer(api::SharedBytes::copy_of(body.value()));
}

ClientResult<api::FileChunkHashesResponse> RemoteClient::get_file_chunk_hashes(
    const core::DataHash& file_hash, std::vector<api::FileRange> dirty_ranges) {
  std::string hex = file_hash.hex();
  // Logged before the check for an empty list, so a rejected call still appears in the log, with
  // n_ranges 0.
  std::string n_ranges = std::to_string(dirty_ranges.size());
  logging::log_event(logging::Level::kInfo,
                     {{"message", "RemoteClient::get_file_chunk_hashes"},
                      {"file.hash", hex},
                      {"n_ranges", n_ranges}});
  if (dirty_ranges.empty()) {
    return common::err(ClientError::other("get_file_chunk_hashes requires at least one dirty range"));
  }
  auto url = parse_absolute_url(fmt::format("{}/v2/file-chunk-hashes/{}", endpoint_, hex));
  if (!url.ok()) return common::err(ClientError(url.error()));

  // Only "bytes=", digits, hyphens and commas: always a valid header value.
  std::string dirty = "bytes=";
  // Ranges keep the caller's order and are neither sorted nor joined. Two ranges whose texts are
  // 0-99 and 200-299 give "bytes=0-99,200-299".
  for (std::size_t i = 0; i < dirty_ranges.size(); ++i) {
    if (i > 0) dirty += ",";
    dirty += api::to_string(api::to_http_range(dirty_ranges[i]));
  }
  // Each attempt builds its own request from the same URL and header text. The lambdas' references
  // to those locals hold because the run finishes before this function returns.
  return make_retry("cas::get_file_chunk_hashes")
      .run_and_extract_json<api::FileChunkHashesResponse>(
          authenticated_client_,
          [&] {
            http::Request request("GET", *url);
            request.header("X-Range-Dirty", dirty);
            return request;
          },
          [](std::string_view body) -> std::optional<api::FileChunkHashesResponse> {
            // The body is viewed as bytes without a copy. A parse failure becomes an empty
            // optional, so the parser's own error text is dropped here.
            auto parsed = api::read_file_chunk_hashes_response(std::span<const std::uint8_t>(
                reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
            if (!parsed.ok()) return std::nullopt;
            return std::move(parsed).value();
          });
}

}  // namespace vek::client
