/*
 * Decides one shard upload attempt from its newline-delimited body. read_shard_upload_ndjson pulls
 * chunks and feeds them to the reader, which cuts out lines, parses them and passes each event to
 * handle_shard_upload_event. An empty optional from feed means that more body is needed; a filled
 * one ends the loop, and the end of the body goes to finish. Malformed or oversized frames and a
 * missing terminal frame are fatal, while an error frame or a broken read brings its own verdict.
 */
#include "vek/client/shard_upload_v2.h"

#include <fmt/format.h>

#include <cstring>
#include <utility>

#include "common/json/write.h"

namespace vek::client {

using api::ClientError;
using api::ShardUploadEvent;
using api::ShardUploadProgressType;

namespace {

RetryableRequestError invalid_response(std::string message) {
  return RetryableRequestError::fatal(
      ClientError(ClientError::InvalidResponse{std::move(message)}));
}

RetryableRequestError no_terminal_frame() {
  return invalid_response("shard upload stream ended without a terminal done or error frame");
}

}  // namespace

RetryableRequestError oversized_ndjson_frame_error(std::size_t size) {
  return invalid_response(
      fmt::format("shard upload progress frame exceeds {} byte limit (got {} bytes)",
                  MAX_NDJSON_FRAME_SIZE, size));
}

common::Result<bool, RetryableRequestError> handle_shard_upload_event(
    ShardUploadEvent event, const api::ShardProgressCallback& progress) {
  // The event is handed over as an lvalue, not moved, because its case is still examined below.
  if (progress) (*progress)(ShardUploadProgressType::ServerEvent{event});
  if (event.is<ShardUploadEvent::Result>()) return true;
  if (const auto* error = event.get_if<ShardUploadEvent::Error>()) {
    ClientError e = ClientError::other(error->message);
    return common::err(error->retryable ? RetryableRequestError::retryable(std::move(e))
                                        : RetryableRequestError::fatal(std::move(e)));
  }
  return false;
}

std::optional<ShardUploadAttemptOutcome> ShardUploadNdjsonReader::feed(std::string_view piece) {
  if (piece.empty()) return std::nullopt;
  // Lines already taken out are dropped before the buffer grows, so it never holds more than
  // the pending bytes and this piece.
  if (start_ > 0) {
    buffer_.erase(0, start_);
    // scanned_ is never less than start_, so the subtraction cannot wrap.
    scanned_ -= start_;
    start_ = 0;
  }
  buffer_.append(piece);
  while (true) {
    const char* base = buffer_.data();
    // The search resumes at scanned_, so a long frame arriving in many pieces is not searched from
    // its start each time. After "{}" + line end + "{", start_ is 3 and scanned_ 4; the next piece
    // first shifts them to 0 and 1.
    const void* found = std::memchr(base + scanned_, '\n', buffer_.size() - scanned_);
    if (found == nullptr) {
      scanned_ = buffer_.size();
      const std::size_t pending = buffer_.size() - start_;
      // An unfinished line is measured too, or a body without line ends would grow the buffer
      // without limit. Exactly 1048576 pending bytes still pass.
      if (pending > MAX_NDJSON_FRAME_SIZE) {
        return ShardUploadAttemptOutcome(common::err(oversized_ndjson_frame_error(pending)));
      }
      return std::nullopt;
    }
    const std::size_t lf = static_cast<const char*>(found) - base;
    // The view points into buffer_, so the buffer must not change until this line has been
    // handled; only the next feed erases or appends.
    std::string_view line(base + start_, lf - start_);
    start_ = lf + 1;
    scanned_ = start_;
    if (line.size() > MAX_NDJSON_FRAME_SIZE) {
      return ShardUploadAttemptOutcome(common::err(oversized_ndjson_frame_error(line.size())));
    }
    // Blank lines are skipped before parsing, so they neither fail the attempt nor reach the
    // callback.
    if (line.empty()) continue;
    auto event = api::read_shard_upload_event(line);
    if (!event.ok()) {
      return ShardUploadAttemptOutcome(common::err(invalid_response(
          fmt::format("failed to parse shard upload progress frame: {}; line={}",
                      event.error().to_string(), common::json::lossy_utf8(line)))));
    }
    auto handled = handle_shard_upload_event(std::move(event).value(), progress_);
    if (!handled.ok()) return ShardUploadAttemptOutcome(common::err(std::move(handled).error()));
    if (*handled) return ShardUploadAttemptOutcome();
  }
}

ShardUploadAttemptOutcome ShardUploadNdjsonReader::finish() {
  // feed has taken out every line that had its end, so what is left is at most one frame without a
  // line end.
  std::string_view rest = std::string_view(buffer_).substr(start_);
  if (rest.empty()) return common::err(no_terminal_frame());
  if (rest.size() > MAX_NDJSON_FRAME_SIZE) {
    return common::err(oversized_ndjson_frame_error(rest.size()));
  }
  auto event = api::read_shard_upload_event(rest);
  if (!event.ok()) {
    return common::err(invalid_response(
        fmt::format("failed to parse trailing shard upload progress frame: {}; line={}",
                    event.error().to_string(), common::json::lossy_utf8(rest))));
  }
  auto handled = handle_shard_upload_event(std::move(event).value(), progress_);
  if (!handled.ok()) return common::err(std::move(handled).error());
  if (*handled) return {};
  // A last frame that parses but only reports progress does not count as success, since the server
  // never confirmed a result.
  return common::err(no_terminal_frame());
}

ShardUploadAttemptOutcome read_shard_upload_ndjson(http::Response response,
                                                   const api::ShardProgressCallback& progress) {
  ShardUploadNdjsonReader reader(progress);
  while (true) {
    http::BodyRead read = response.next_chunk();
    switch (read.status) {
      case http::BodyRead::Status::Chunk:
        if (auto outcome = reader.feed(read.bytes)) return std::move(*outcome);
        break;
      case http::BodyRead::Status::End:
        return reader.finish();
      case http::BodyRead::Status::Failed:
        // A failed read may carry no error of its own; the Body kind stands in for it, which
        // body_failure judges retryable.
        return common::err(RetryWrapper::body_failure(
            read.error.value_or(http::TransportError{http::TransportError::Kind::Body,
                                                     "error reading a response body"}),
            response.effective_url()));
      case http::BodyRead::Status::TimedOut:
        // Only a read with a time-out stops waiting; none is asked for here.
        break;
      case http::BodyRead::Status::Stopped:
        // Cancelled is not among the kinds that body_failure lets repeat, so a stopped read ends
        // as a fatal failure.
        return common::err(RetryWrapper::body_failure(
            http::TransportError{http::TransportError::Kind::Cancelled, "the read was stopped"},
            response.effective_url()));
    }
  }
}

}  // namespace vek::client
