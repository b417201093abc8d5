// The reader of the version-2 shard upload answer: newline-delimited JSON frames that report
// the server's validation and commit, ended by one terminal frame (result or error).
//
// The reader decides the outcome of one upload attempt for the retry wrapper: success, a
// retryable failure (the server's error frame says so, or the body broke off in a way worth
// repeating) or a fatal one. Every frame that parses reaches the progress callback, in order
// and before its case is looked at; a frame that fails to parse never does. Reading stops at
// the first terminal frame or failure and drops whatever follows unread. Nothing is kept
// between attempts: each attempt reads its own response with a fresh reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "http/response.h"
#include "vek/api/client.h"
#include "vek/api/shard_upload_event.h"
#include "vek/client/retry_wrapper.h"

namespace vek::client {

// The largest frame, and the largest run of pending bytes without a line end, accepted.
inline constexpr std::size_t MAX_NDJSON_FRAME_SIZE = 1'048'576;

// The outcome of one attempt.
using ShardUploadAttemptOutcome = common::Result<void, RetryableRequestError>;

// Fatal: InvalidResponse "shard upload progress frame exceeds 1048576 byte limit (got <size>
// bytes)".
RetryableRequestError oversized_ndjson_frame_error(std::size_t size);

// Hands the event to the callback (when given), then judges it: true for Result, false for
// the cases that are not terminal, the error-frame failure for Error (Other with the frame's
// message, retryable as the frame says).
common::Result<bool, RetryableRequestError> handle_shard_upload_event(
    api::ShardUploadEvent event, const api::ShardProgressCallback& progress);

// The frame logic over body pieces, for read_shard_upload_ndjson and for callers that hold the
// body some other way. Holds at most MAX_NDJSON_FRAME_SIZE pending bytes plus one piece.
// One thread at a time.
class ShardUploadNdjsonReader {
 public:
  explicit ShardUploadNdjsonReader(api::ShardProgressCallback progress)
      : progress_(std::move(progress)) {}

  ShardUploadNdjsonReader(const ShardUploadNdjsonReader&) = delete;
  ShardUploadNdjsonReader& operator=(const ShardUploadNdjsonReader&) = delete;

  // Takes the next piece of the body and reads the frames it completes. Returns the outcome
  // once the stream is decided; after that the reader must not be fed again.
  std::optional<ShardUploadAttemptOutcome> feed(std::string_view piece);
  // The body ended: reads a last frame that lacks its line end, or fails for want of a
  // terminal frame.
  ShardUploadAttemptOutcome finish();

 private:
  std::string buffer_;
  std::size_t start_ = 0;    // bytes of buffer_ already taken out as lines
  std::size_t scanned_ = 0;  // bytes of buffer_ known to hold no line end past start_
  api::ShardProgressCallback progress_;
};

// Consumes the body of one accepted answer and decides the attempt; the response is gone
// afterwards. A transport failure while reading is judged like any broken body.
ShardUploadAttemptOutcome read_shard_upload_ndjson(http::Response response,
                                                   const api::ShardProgressCallback& progress);

}  // namespace vek::client
