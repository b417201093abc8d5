// The remote client's shard upload: version 2 streams the shard and reads the server's
// progress frames; version 1 posts it whole. A server without version 2 is remembered, and
// every later upload on the client goes to version 1 directly.
#include <fmt/format.h>

#include <algorithm>

#include "vek/client/remote_client.h"
#include "vek/client/shard_upload_v2.h"
#include "vek/client/upload_body.h"
#include "vek/client/url_parse.h"
#include "vek/runtime/logging.h"

namespace vek::client {

namespace logging = runtime::logging;
using api::ClientError;
using api::ClientResult;
using api::ShardUploadProgressType;

namespace {

// The shard as one request body; it is sliced, never copied.
std::shared_ptr<http::RequestBody> whole_body(const api::SharedBytes& shard) {
  // An empty shard has size 0, so the block size is raised to 1 and stays positive; a 500-byte
  // shard gets one block of 500. The reporter has no listener, so sending this body reports no
  // progress.
  const std::uint64_t size = shard.size();
  auto stream = UploadProgressStream::create(shard, StreamProgressReporter(size, nullptr, nullptr),
                                             std::max<std::uint64_t>(size, 1));
  return std::make_shared<UploadBody>(std::move(stream).value(), size);
}

}  // namespace

ClientResult<void> RemoteClient::upload_shard(api::SharedBytes shard,
                                              std::unique_ptr<api::ConnectionPermit> permit,
                                              api::ShardProgressCallback progress) {
  // The length has to be read here, because the shard is moved away in the next statement.
  logging::log_event(logging::Level::kInfo, {{"message", "RemoteClient::upload_shard"},
                                             {"shard.len", std::to_string(shard.size())}});
  return upload_shard_with_version_override(std::move(shard), std::move(permit),
                                            std::move(progress),
                                            ctx_.config->client.shard_api_version);
}

// A given version pins the protocol: its error is returned without a fallback and the remembered
// version stays as it was. Without one, the remembered version decides, and both 0 and 2 try
// version 2 first.
ClientResult<void> RemoteClient::upload_shard_with_version_override(
    api::SharedBytes shard, std::unique_ptr<api::ConnectionPermit> permit,
    api::ShardProgressCallback progress, std::optional<std::uint32_t> version) {
  // A dry run succeeds before the permit is used or any progress is reported.
  if (dry_run_) return {};
  // Relaxed order is enough because no other data is published through this number. Uploads
  // running at the same time may at worst each try version 2 before one of them stores the answer.
  const std::uint32_t chosen =
      version ? *version : shard_api_version_in_use_.load(std::memory_order_relaxed);
  if (chosen == 1) return upload_shard_v1(std::move(shard), std::move(permit), std::move(progress));
  if (chosen != 0 && chosen != 2) {
    return common::err(
        internal_error(fmt::format("unsupported shard upload API version: {}", chosen)));
  }

  // The shard and the callback are passed as copies because the fallback below needs them again.
  // The permit is moved and is gone after this call, whatever the result.
  auto v2 = upload_shard_v2(shard, std::move(permit), progress);
  if (v2.ok()) {
    if (!version) shard_api_version_in_use_.store(2, std::memory_order_relaxed);
    return v2;
  }
  if (version) return v2;
  // A failure without a status, such as a lost connection or a bad setting, leaves this empty. It
  // then equals neither 404 nor 501, so the error goes back to the caller and dereferencing the
  // status below is valid.
  std::optional<std::uint16_t> status = v2.error().status();
  if (!(status == 404 || status == 501)) return v2;

  logging::log_event(logging::Level::kInfo,
                     {{"message", "V2 shard upload not available, falling back to V1"},
                      {"status", std::to_string(*status)}});
  // The first permit went into the version 2 call, so version 1 needs its own. If none can be had,
  // that error replaces the version 2 one.
  auto fallback_permit = acquire_upload_permit();
  if (!fallback_permit.ok()) return common::err(std::move(fallback_permit).error());
  auto v1 =
      upload_shard_v1(std::move(shard), std::move(fallback_permit).value(), std::move(progress));
  // Version 1 is remembered only once it has worked. If it fails too, the 404 or 501 proves little
  // about the server, and the next upload tries version 2 again.
  if (v1.ok()) shard_api_version_in_use_.store(1, std::memory_order_relaxed);
  return v1;
}

// Sends the shard in one POST and reports progress once, after the answer has been read. A shard
// the server already had counts as a success like a new one.
ClientResult<void> RemoteClient::upload_shard_v1(api::SharedBytes shard,
                                                 std::unique_ptr<api::ConnectionPermit> permit,
                                                 api::ShardProgressCallback progress) {
  const std::uint64_t size = shard.size();
  const std::string size_text = std::to_string(size);
  const std::string id_text = std::to_string(next_call_id());
  logging::log_event(
      logging::Level::kDebug,
      {{"message", "Starting upload_shard API call"}, {"call_id", id_text}, {"size", size_text}});
  auto url = parse_absolute_url(fmt::format("{}/v1/shards", endpoint_));
  if (!url.ok()) return common::err(ClientError(url.error()));

  RetryWrapper wrapper = make_retry("cas::upload_shard");
  // The shard size is the byte count that permit_report gives the permit on success, in place of
  // the content length passed to it.
  wrapper.with_connection_permit(std::move(permit), size);
  auto answer = std::move(wrapper).run_and_extract_json<api::UploadShardResponse>(
      shard_upload_client_,
      [&] {
        http::Request request("POST", *url);
        // The request is built anew for each attempt, since a body stream that was partly read
        // can't be sent again.
        request.body(whole_body(shard));
        return request;
      },
      [](std::string_view body) -> std::optional<api::UploadShardResponse> {
        auto parsed = api::read_upload_shard_response(std::span<const std::uint8_t>(
            reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
        // A body that can't be parsed becomes an empty result, which leaves the wrapper to turn it
        // into an error.
        if (!parsed.ok()) return std::nullopt;
        return *parsed;
      });
  if (!answer.ok()) return common::err(std::move(answer).error());
  logging::log_event(logging::Level::kDebug,
                     {{"message", "Completed upload_shard API call"},
                      {"call_id", id_text},
                      {"size", size_text},
                      {"result", answer->result == 0 ? "exists" : "sync performed"}});
  api::report_shard_upload_success(progress, size);
  return {};
}

// Streams the shard in reporting blocks and then reads the server's frames, which decide whether
// the upload worked. Bytes are reported while they are sent, so a failure has to take them back
// before returning.
ClientResult<void> RemoteClient::upload_shard_v2(api::SharedBytes shard,
                                                 std::unique_ptr<api::ConnectionPermit> permit,
                                                 api::ShardProgressCallback progress) {
  const std::uint64_t size = shard.size();
  const std::string size_text = std::to_string(size);
  const std::string id_text = std::to_string(next_call_id());
  auto url = parse_absolute_url(fmt::format("{}/v2/shards", endpoint_));
  if (!url.ok()) return common::err(ClientError(url.error()));
  logging::log_event(logging::Level::kDebug, {{"message", "Starting upload_shard API call"},
                                              {"call_id", id_text},
                                              {"size", size_text},
                                              {"api_version", "v2"}});
  const std::uint64_t block_size = ctx_.config->client.upload_reporting_block_size;
  // Checked before any stream is made, because the request builder below takes the stream's value
  // without testing for an error.
  if (block_size == 0) {
    return common::err(ClientError(
        ClientError::ConfigurationError{"upload_reporting_block_size must be positive"}));
  }

  // Bytes reported as sent across all attempts; taken back as a whole after a failure.
  auto sent = std::make_shared<std::atomic<std::uint64_t>>(0);
  // Stays null without a progress callback; the counter then remains 0 and nothing is rolled back.
  // The listener holds its own references to the counter and the callback, so both live as long as
  // a body stream may use them.
  ProgressCallback sent_listener;
  if (progress) {
    sent_listener =
        std::make_shared<const std::function<void(std::uint64_t, std::uint64_t, std::uint64_t)>>(
            [sent, progress](std::uint64_t delta, std::uint64_t, std::uint64_t) {
              // Adds up increments, not totals: reports of 40 and 30 bytes make 70, and a failure
              // then rolls back 70.
              sent->fetch_add(delta, std::memory_order_relaxed);
              (*progress)(ShardUploadProgressType::BytesSent{delta});
            });
  }
  // The permit's reporting function must be fetched before the permit is moved into the wrapper;
  // afterwards the pointer is null and partial progress would no longer reach it.
  StreamProgressReporter reporter(
      size, std::move(sent_listener),
      permit ? permit->get_partial_completion_reporting_function() : nullptr);

  RetryWrapper wrapper = make_retry("cas::upload_shard_v2");
  wrapper.with_connection_permit(std::move(permit), size);
  auto done = std::move(wrapper).run_and_process<bool>(
      authenticated_client_,
      [&] {
        http::Request request("POST", *url);
        request.header("Content-Length", size_text);
        auto stream = UploadProgressStream::create(shard, reporter, block_size);
        request.body(std::make_shared<UploadBody>(std::move(stream).value(), size));
        return request;
      },
      [&progress](http::Response response) -> common::Result<bool, RetryableRequestError> {
        // A good status alone doesn't finish the upload: an error found in the frames becomes a
        // failed attempt, carrying its own verdict on retrying. The bool only fills the result
        // type.
        auto outcome = read_shard_upload_ndjson(std::move(response), progress);
        if (!outcome.ok()) return common::err(std::move(outcome).error());
        return true;
      });
  if (!done.ok()) {
    // Runs before the error is returned, so that a fallback to version 1 starts with the caller's
    // count already corrected. Nothing is sent if no bytes were reported.
    const std::uint64_t rolled_back = sent->load(std::memory_order_relaxed);
    if (progress && rolled_back != 0) {
      (*progress)(ShardUploadProgressType::BytesRolledBack{rolled_back});
    }
    return common::err(std::move(done).error());
  }
  // The outcome was reduced to true above, so the result text is fixed here, while version 1 tells
  // an existing shard from a new one.
  logging::log_event(logging::Level::kDebug, {{"message", "Completed upload_shard API call"},
                                              {"call_id", id_text},
                                              {"size", size_text},
                                              {"api_version", "v2"},
                                              {"result", "sync performed"}});
  return {};
}

}  // namespace vek::client
