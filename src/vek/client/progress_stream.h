// Progress-tracked bodies. A StreamProgressReporter is made once per transfer
// and copied into the stream of every attempt; its shared high-water mark makes
// sure no byte is reported twice when a transfer is retried: a later attempt
// reports nothing until it passes the furthest point an earlier one reached.
//
// DownloadProgressStream counts a response body's bytes as they are read;
// UploadProgressStream hands a request body out in blocks that share its
// buffer. Each stream is read by one thread at a time; the reporter's copies
// may be used from several.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "http/response.h"
#include "vek/api/shared_bytes.h"
#include "vek/client/progress_callback.h"

namespace vek::client {

class StreamProgressReporter {
 public:
  StreamProgressReporter(uint64_t total, ProgressCallback progress,
                         ProgressCallback partial_completion)
      : reported_(std::make_shared<std::atomic<uint64_t>>(0)),
        total_(total),
        progress_(std::move(progress)),
        partial_completion_(std::move(partial_completion)) {}

  // Reports `position` bytes of an attempt handed over: when beyond the
  // high-water mark, calls the progress callback and then the partial-completion
  // callback with (new bytes, position, max(total, position)).
  void report(uint64_t position) const;

  uint64_t reported() const { return reported_->load(std::memory_order_relaxed); }
  uint64_t total() const { return total_; }

 private:
  std::shared_ptr<std::atomic<uint64_t>> reported_;
  uint64_t total_;
  ProgressCallback progress_;
  ProgressCallback partial_completion_;
};

// A response body read through a reporter. `inner` yields the body's steps (for
// example a Response's next_chunk with the caller's time-out and stop token).
class DownloadProgressStream {
 public:
  using Inner = std::function<http::BodyRead()>;

  DownloadProgressStream(Inner inner, StreamProgressReporter reporter)
      : inner_(std::move(inner)), reporter_(std::move(reporter)) {}

  // The inner stream's next step, unchanged; a chunk is counted and reported first.
  http::BodyRead try_poll_next();

  uint64_t received() const { return received_; }

 private:
  Inner inner_;
  StreamProgressReporter reporter_;
  uint64_t received_ = 0;
};

// A slice of an upload body; keeps the body's buffer alive.
struct BodySlice {
  std::shared_ptr<const void> owner;  // keeps `body` alive
  std::string_view body;              // the whole body
  size_t offset = 0;
  size_t length = 0;
  std::string_view view() const { return body.substr(offset, length); }
};

// A request body handed out in blocks of `block_size` bytes. The bytes before
// each block are reported when the block is asked for, so the last block is
// never reported here (the completion report covers it).
class UploadProgressStream {
 public:
  // Refuses a block size of 0 ("upload reporting block size must be positive"):
  // such a stream would never end.
  static common::Result<UploadProgressStream, std::string> create(
      std::shared_ptr<const std::string> data, StreamProgressReporter reporter,
      uint64_t block_size);
  // The same over a shared byte buffer, which is sliced, never copied.
  static common::Result<UploadProgressStream, std::string> create(api::SharedBytes data,
                                                                  StreamProgressReporter reporter,
                                                                  uint64_t block_size);

  // The next block, or none at the end.
  std::optional<BodySlice> try_poll_next();

 private:
  UploadProgressStream(std::shared_ptr<const void> owner, std::string_view data,
                       StreamProgressReporter reporter, uint64_t block_size)
      : owner_(std::move(owner)),
        data_(data),
        reporter_(std::move(reporter)),
        block_size_(block_size) {}

  std::shared_ptr<const void> owner_;  // keeps data_ alive
  std::string_view data_;
  StreamProgressReporter reporter_;
  uint64_t block_size_;
  uint64_t position_ = 0;
};

}  // namespace vek::client
