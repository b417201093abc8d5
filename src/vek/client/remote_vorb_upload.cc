// The remote client's vorb upload: one POST of the serialized vorb, streamed in reporting
// blocks, answered by whether the CAS stored it.
#include <fmt/format.h>

#include "vek/client/remote_client.h"
#include "vek/client/upload_body.h"
#include "vek/client/url_parse.h"
#include "vek/runtime/logging.h"

namespace vek::client {

namespace logging = runtime::logging;
using api::ClientError;
using api::ClientResult;

// Returns the serialized size whether the vorb was inserted, was not inserted or the run was dry;
// the caller learns the difference only from the debug log.
ClientResult<std::uint64_t> RemoteClient::upload_vorb(const std::string& prefix,
                                                      api::SerializedVorbObject vorb,
                                                      api::ProgressCallback progress,
                                                      std::unique_ptr<api::ConnectionPermit> permit) {
  api::Key key{prefix, vorb.hash};
  const std::string key_text = key.to_string();
  // Taken before the bytes are moved out of the vorb below; the headers, the permit's byte count
  // and the return value all rely on this number.
  const std::uint64_t size = vorb.bytes.size();
  const std::string size_text = std::to_string(size);
  const std::string chunks_text = std::to_string(vorb.num_chunks);
  std::uint64_t call_id = next_call_id();
  // The address is checked ahead of the dry-run exit, so a malformed endpoint fails even when
  // nothing would be sent.
  auto url = parse_absolute_url(fmt::format("{}/v1/vorbs/{}", endpoint_, key_text));
  if (!url.ok()) return common::err(ClientError(url.error()));
  logging::log_event(logging::Level::kInfo, {{"message", "RemoteClient::upload_vorb"},
                                             {"key", key_text},
                                             {"vorb.len", size_text},
                                             {"vorb.num_chunks", chunks_text}});

  const std::string id_text = std::to_string(call_id);
  const std::string hex = vorb.hash.hex();
  logging::log_event(logging::Level::kDebug, {{"message", "Starting upload_vorb API call"},
                                              {"call_id", id_text},
                                              {"prefix", prefix},
                                              {"hash", hex},
                                              {"size", size_text},
                                              {"num_chunks", chunks_text}});
  // Shared by the dry run and the real upload. Both branches are successes; the line for a vorb
  // that was not inserted leaves out the size.
  auto completed = [&](bool inserted) {
    if (inserted) {
      logging::log_event(logging::Level::kDebug, {{"message", "Completed upload_vorb API call"},
                                                  {"call_id", id_text},
                                                  {"prefix", prefix},
                                                  {"hash", hex},
                                                  {"size", size_text},
                                                  {"result", "inserted"}});
    } else {
      logging::log_event(logging::Level::kDebug, {{"message", "Completed upload_vorb API call"},
                                                  {"call_id", id_text},
                                                  {"prefix", prefix},
                                                  {"hash", hex},
                                                  {"result", "not_inserted"}});
    }
  };

  // Every attempt's stream slices this one shared buffer; the vorb is never copied.
  const api::SharedBytes data = std::move(vorb.bytes);
  // Built while the permit is still held here, because its reporting function can't be fetched
  // once the permit has moved into the wrapper.
  StreamProgressReporter reporter(
      size, std::move(progress),
      permit ? permit->get_partial_completion_reporting_function() : nullptr);
  // A dry run logs the vorb as inserted and returns its size without a request. It leaves before
  // the block size is checked, so a zero setting doesn't fail it.
  if (dry_run_) {
    completed(true);
    return size;
  }
  const std::uint64_t block_size = ctx_.config->client.upload_reporting_block_size;
  // The send function below takes the stream's value without testing for an error, so a zero block
  // size has to be stopped here.
  if (block_size == 0) {
    return common::err(
        ClientError(ClientError::ConfigurationError{"upload_reporting_block_size must be positive"}));
  }

  RetryWrapper wrapper = make_retry("cas::upload_vorb");
  wrapper.with_connection_permit(std::move(permit), size);
  // Called for each attempt with that attempt's extensions, which must be passed on to the client
  // with the request. The stream and body are new each time, while the reporter and the bytes are
  // shared between attempts.
  auto send = [&](const RequestExtensions& extensions) -> SendResult {
    auto stream = UploadProgressStream::create(data, reporter, block_size);
    http::Request request("POST", *url);
    request.header("Content-Length", size_text);
    request.body(std::make_shared<UploadBody>(std::move(stream).value(), size));
    return authenticated_client_.send(std::move(request), extensions);
  };
  auto answer = std::move(wrapper).run_with_send_and_extract_json<api::UploadVorbResponse>(
      send, [](std::string_view body) -> std::optional<api::UploadVorbResponse> {
        auto parsed = api::read_upload_vorb_response(std::span<const std::uint8_t>(
            reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
        // An unreadable answer becomes an empty result, and the wrapper decides what error that
        // makes.
        if (!parsed.ok()) return std::nullopt;
        return *parsed;
      });
  if (!answer.ok()) return common::err(std::move(answer).error());
  // Reached only with a parsed answer; false here still leads to a normal return.
  completed(answer->was_inserted);
  return size;
}

}  // namespace vek::client
