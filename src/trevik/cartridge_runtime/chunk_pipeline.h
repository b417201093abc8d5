// ChunkPipeline: the CHUNKs of one output stream on their way to its sender.
//
// Payloads arrive in groups (already credited); each group takes the next chunk
// indices. The checksums of a group are computed side by side (chunk_checksums).
// A large group goes to a checksum helper when one is free, so that the
// checksums of several groups of one stream are computed on several cores while
// the caller goes on copying the next data; every other group is hashed on the
// calling thread. Whichever thread finishes a group hands each finished group
// that is next in line to the sender, one thread at a time, so the CHUNKs leave
// in index order whatever order their checksums were finished in.
//
// A send failure is kept: the groups after it are dropped, and submit() and
// drain() answer it from then on.
//
// Thread-safe. Owned through a shared_ptr (create()), which the helpers' tasks
// share, so a pipeline lives until its last group has gone.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "common/result.h"
#include "common/thread_annotations.h"
#include "trevik/cartridge_runtime/checksum_helpers.h"
#include "trevik/cartridge_runtime/frame_sender.h"
#include "trevik/frame.h"
#include "trevik/runtime_error.h"

namespace trevik::cartridge_runtime {

class ChunkPipeline : public std::enable_shared_from_this<ChunkPipeline> {
 public:
  using Status = common::Result<void, RuntimeError>;
  // Makes the CHUNK frame of one payload from its index and checksum.
  using MakeChunk = std::function<Frame(Bytes payload, uint64_t index, uint64_t checksum)>;

  // Groups of at least this many payload bytes go to a helper when one is free;
  // below it, handing the group over would cost more than hashing it here.
  static constexpr size_t kHelperThreshold = 128 * 1024;
  // At most this many groups are between submit() and the sender; a submit()
  // beyond it waits for the oldest to go, so that a slow reader holds the
  // writer back even where no send credit does (command-line output).
  static constexpr uint64_t kMaxQueued = 8;

  // `helpers` may be null: every group is then hashed by its caller.
  static std::shared_ptr<ChunkPipeline> create(std::shared_ptr<FrameSender> sender,
                                               MakeChunk make_chunk, ChecksumHelpers* helpers);

  // Queues `payloads` as the next CHUNKs, after waiting while kMaxQueued groups
  // are queued. Answers the first send failure met so far; the group itself
  // may still be on its way (drain() waits for it).
  Status submit(std::vector<Bytes> payloads);
  // Waits until every group submitted before has gone to the sender (or been
  // dropped after a failure); the first send failure.
  Status drain();
  // CHUNKs the sender took.
  uint64_t sent() const;

  // Use create().
  ChunkPipeline(std::shared_ptr<FrameSender> sender, MakeChunk make_chunk,
                ChecksumHelpers* helpers);

 private:
  struct Group {
    uint64_t ticket = 0;
    uint64_t first_index = 0;
    std::vector<Bytes> payloads;
  };

  // The first send failure, without waiting.
  Status fault() const;
  // Hashes a group and makes its frames; sends them when the group is next in
  // line and nobody is sending, else leaves them for the thread that is.
  void finish(Group& group);
  // Sends the frames of the group next in line and moves the line on; called
  // by the thread that set releasing_.
  void send(std::vector<Frame>& frames);
  // Sends finished groups in ticket order until the next one is not finished,
  // then clears releasing_.
  void release();

  const std::shared_ptr<FrameSender> sender_;
  const MakeChunk make_chunk_;
  ChecksumHelpers* const helpers_;

  mutable std::mutex mu_;
  std::condition_variable settled_;  // a group went out, or the releaser stopped
  uint64_t next_ticket_ GUARDED_BY(mu_) = 0;
  uint64_t next_index_ GUARDED_BY(mu_) = 0;
  // The ticket of the group that goes to the sender next.
  uint64_t next_release_ GUARDED_BY(mu_) = 0;
  // Finished groups waiting for the ones before them, by ticket.
  std::map<uint64_t, std::vector<Frame>> finished_ GUARDED_BY(mu_);
  // A thread is sending; the others leave their groups in finished_.
  bool releasing_ GUARDED_BY(mu_) = false;
  std::optional<RuntimeError> fault_ GUARDED_BY(mu_);
  uint64_t sent_ GUARDED_BY(mu_) = 0;
};

// A stream's hold on its pipeline: dropping it, or assigning another over it,
// first waits until the pipeline's groups have gone to the sender, so that
// nothing the stream's owner sends afterwards (its END) overtakes its CHUNKs.
// Empty when default-made or moved from.
class SettledPipeline {
 public:
  SettledPipeline() = default;
  explicit SettledPipeline(std::shared_ptr<ChunkPipeline> pipeline)
      : pipeline_(std::move(pipeline)) {}
  SettledPipeline(SettledPipeline&&) noexcept = default;
  SettledPipeline& operator=(SettledPipeline&& other) noexcept {
    if (this != &other) {
      settle();
      pipeline_ = std::move(other.pipeline_);
    }
    return *this;
  }
  SettledPipeline(const SettledPipeline&) = delete;
  SettledPipeline& operator=(const SettledPipeline&) = delete;
  ~SettledPipeline() { settle(); }

  ChunkPipeline* operator->() const { return pipeline_.get(); }
  // Waits for the groups on their way; nothing when empty.
  void settle() const {
    if (pipeline_) (void)pipeline_->drain();
  }

 private:
  std::shared_ptr<ChunkPipeline> pipeline_;
};

}  // namespace trevik::cartridge_runtime
