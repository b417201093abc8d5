/*
 * Turns groups of payloads into checksummed CHUNK frames and releases them in the order of
 * submission. submit() draws a ticket and a range of indices under the mutex; finish() hashes and
 * builds the frames without it, then either parks them in finished_ or becomes the one releasing
 * thread and runs send() and release(). next_release_ moves on once per group, sent or dropped,
 * and that wakes waiting submit() and drain() calls.
 */
#include "trevik/cartridge_runtime/chunk_pipeline.h"

#include <algorithm>
#include <array>
#include <span>
#include <utility>

#include "trevik/cartridge_runtime/chunk_checksum.h"

namespace trevik::cartridge_runtime {

std::shared_ptr<ChunkPipeline> ChunkPipeline::create(std::shared_ptr<FrameSender> sender,
                                                     MakeChunk make_chunk,
                                                     ChecksumHelpers* helpers) {
  return std::make_shared<ChunkPipeline>(std::move(sender), std::move(make_chunk), helpers);
}

ChunkPipeline::ChunkPipeline(std::shared_ptr<FrameSender> sender, MakeChunk make_chunk,
                             ChecksumHelpers* helpers)
    : sender_(std::move(sender)), make_chunk_(std::move(make_chunk)), helpers_(helpers) {}

ChunkPipeline::Status ChunkPipeline::submit(std::vector<Bytes> payloads) {
  if (payloads.empty()) return fault();
  size_t bytes = 0;
  for (const Bytes& p : payloads) bytes += p.size();
  Group group;
  {
    std::unique_lock lock(mu_);
    // With next_ticket_ at 10 and next_release_ at 2, eight groups are queued and the caller waits
    // until next_release_ is 3. A failure also ends the wait.
    settled_.wait(lock, [this] { return fault_ || next_ticket_ - next_release_ < kMaxQueued; });
    if (fault_) return common::err(*fault_);
    group.ticket = next_ticket_++;
    // Drawn under the same lock as the ticket, so ticket order and index order agree: groups of 3
    // and 2 payloads start at indices 0 and 3.
    group.first_index = next_index_;
    next_index_ += payloads.size();
  }
  group.payloads = std::move(payloads);
  if (helpers_ != nullptr && bytes >= kHelperThreshold) {
    // try_run() consumes its task even when it refuses, so the group is held in shared ownership
    // and can be taken back below.
    auto shared = std::make_shared<Group>(std::move(group));
    if (helpers_->try_run([self = shared_from_this(), shared] { self->finish(*shared); })) {
      return fault();
    }
    group = std::move(*shared);  // every helper is busy: this thread does it
  }
  finish(group);
  return fault();
}

ChunkPipeline::Status ChunkPipeline::fault() const {
  std::lock_guard lock(mu_);
  if (fault_) return common::err(*fault_);
  return {};
}

void ChunkPipeline::finish(Group& group) {
  const size_t n = group.payloads.size();
  std::vector<Frame> frames;
  frames.reserve(n);
  constexpr size_t kBatch = 16;  // payloads hashed together, views and sums on the stack
  for (size_t first = 0; first < n; first += kBatch) {
    const size_t m = std::min(kBatch, n - first);
    std::array<std::span<const uint8_t>, kBatch> views;
    std::array<uint64_t, kBatch> sums;
    for (size_t i = 0; i < m; ++i) views[i] = group.payloads[first + i];
    chunk_checksums(std::span(views.data(), m), std::span(sums.data(), m));
    for (size_t i = 0; i < m; ++i) {
      // The sums are complete by now; moving a payload away ends the use of its view.
      frames.push_back(make_chunk_(std::move(group.payloads[first + i]),
                                   group.first_index + first + i, sums[i]));
    }
  }
  {
    std::lock_guard lock(mu_);
    // Decided under the lock that release() holds when it clears releasing_, so a parked group is
    // either seen by the current releaser or picked up by the thread that finishes the group next
    // in line.
    if (releasing_ || group.ticket != next_release_) {
      // Not next in line, or another thread is sending: it goes when its turn comes.
      finished_.emplace(group.ticket, std::move(frames));
      return;
    }
    releasing_ = true;
  }
  send(frames);
  release();
}

void ChunkPipeline::send(std::vector<Frame>& frames) {
  bool failed;
  {
    std::lock_guard lock(mu_);
    failed = fault_.has_value();
  }
  uint64_t taken = 0;
  std::optional<RuntimeError> fault;
  // After an earlier failure the frames are dropped, but the line below still moves on; otherwise
  // drain() would wait forever.
  if (!failed) {
    for (Frame& frame : frames) {
      auto sent = sender_->send_owned(std::move(frame));
      if (!sent.ok()) {
        fault = std::move(sent).error();
        break;
      }
      ++taken;
    }
  }
  std::lock_guard lock(mu_);
  // Counts a partly sent group too: if the third of five frames fails, 2 are added.
  sent_ += taken;
  if (fault && !fault_) fault_ = std::move(fault);
  ++next_release_;
  settled_.notify_all();
}

void ChunkPipeline::release() {
  for (;;) {
    std::vector<Frame> frames;
    {
      std::lock_guard lock(mu_);
      auto next = finished_.begin();
      // With tickets 4 and 6 finished and 4 next, 4 is sent and the loop stops; the thread that
      // finishes 5 then sends 5 and 6.
      if (next == finished_.end() || next->first != next_release_) {
        releasing_ = false;
        settled_.notify_all();
        return;
      }
      frames = std::move(next->second);
      finished_.erase(next);
    }
    send(frames);
  }
}

ChunkPipeline::Status ChunkPipeline::drain() {
  std::unique_lock lock(mu_);
  // send() moves next_release_ on before release() has cleared releasing_, so the second condition
  // waits for the releasing thread to stop as well.
  settled_.wait(lock, [this] { return next_release_ == next_ticket_ && !releasing_; });
  if (fault_) return common::err(*fault_);
  return {};
}

uint64_t ChunkPipeline::sent() const {
  std::lock_guard lock(mu_);
  return sent_;
}

}  // namespace trevik::cartridge_runtime
