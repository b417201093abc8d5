/*
 * Turns byte positions of a transfer into progress callbacks while passing the body through in
 * pieces. Both streams count from 0 for their own attempt and hand their position to a reporter,
 * whose atomic mark is shared by its copies and decides which bytes are new.
 */
#include "vek/client/progress_stream.h"

#include <algorithm>

namespace vek::client {

// With the mark at 100, position 80 reports nothing and position 150 reports a delta of 50.
// Callbacks run without a lock, so calls from two threads may arrive out of order, but their
// deltas still add up to the mark.
void StreamProgressReporter::report(uint64_t position) const {
  uint64_t old = reported_->load(std::memory_order_relaxed);
  // A failed exchange reloads `old`, so the loop ends either with the mark raised from `old` to
  // `position`, or with `old` at or beyond it because another copy got further.
  while (old < position &&
         !reported_->compare_exchange_weak(old, position, std::memory_order_relaxed)) {
  }
  if (position <= old) return;
  uint64_t delta = position - old;
  // A body longer than announced raises the reported total, so completed never exceeds it.
  uint64_t total = std::max(total_, position);
  if (progress_) (*progress_)(delta, position, total);
  if (partial_completion_) (*partial_completion_)(delta, position, total);
}

http::BodyRead DownloadProgressStream::try_poll_next() {
  http::BodyRead step = inner_();
  if (step.status == http::BodyRead::Status::Chunk) {
    received_ += step.bytes.size();
    reporter_.report(received_);
  }
  return step;
}

common::Result<UploadProgressStream, std::string> UploadProgressStream::create(
    std::shared_ptr<const std::string> data, StreamProgressReporter reporter, uint64_t block_size) {
  if (block_size == 0) {
    return common::err(std::string("upload reporting block size must be positive"));
  }
  // The view is taken before the pointer is moved; the move leaves the string where it is, so the
  // view stays valid. Null data acts as an empty body.
  std::string_view bytes = data ? std::string_view(*data) : std::string_view();
  return UploadProgressStream(std::move(data), bytes, std::move(reporter), block_size);
}

common::Result<UploadProgressStream, std::string> UploadProgressStream::create(
    api::SharedBytes data, StreamProgressReporter reporter, uint64_t block_size) {
  if (block_size == 0) {
    return common::err(std::string("upload reporting block size must be positive"));
  }
  // Moved to its final place on the heap first, so that the view is taken from the object the
  // stream will own.
  auto owner = std::make_shared<const api::SharedBytes>(std::move(data));
  std::string_view bytes = owner->view();
  return UploadProgressStream(std::move(owner), bytes, std::move(reporter), block_size);
}

// For 10 bytes in blocks of 4, the slices are 0-4, 4-8 and 8-10; the second call reports 4, the
// third 8, and the fourth returns none. An empty body yields no slice at all.
std::optional<BodySlice> UploadProgressStream::try_poll_next() {
  uint64_t length = data_.size();
  if (position_ == length) return std::nullopt;
  if (position_ > 0) reporter_.report(position_);
  uint64_t end = std::min(position_ + block_size_, length);
  BodySlice slice{owner_, data_, static_cast<size_t>(position_),
                  static_cast<size_t>(end - position_)};
  position_ = end;
  return slice;
}

}  // namespace vek::client
