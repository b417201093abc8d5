// ReconstructionTermManager: the adaptive prefetcher of one file reconstruction. It asks the
// CAS for the file's reconstruction block by block (a block is a byte range of the file), each
// block on its own blocking thread, keeps about as many bytes in flight as the run consumes in
// `target_block_completion_time`, and hands the blocks' terms out in file order.
//
// Owned and used by one run loop; not thread-safe. Its block tasks reach it only through their
// one-shot result channels and the shared known end of the file. Tasks still queued when the
// manager is dropped are not waited for; their results are discarded. They end with the
// manager, and with the run when it is stopped: from then on a task that has not started
// queries nothing, and a query under way sends no further attempt and waits for no retry.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include "common/channel.h"
#include "common/result.h"
#include "vek/api/client.h"
#include "vek/api/range.h"
#include "vek/core/data_hash.h"
#include "vek/core/exp_weighted_moving_avg.h"
#include "vek/data/file_reconstruction_error.h"
#include "vek/data/file_term.h"
#include "vek/data/progress.h"
#include "vek/runtime/config/groups/reconstruction.h"
#include "vek/runtime/context/vek_context.h"

namespace vek::data {

class ReconstructionTermManager {
 public:
  using Config = config::groups::reconstruction::ConfigValueGroup;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // What one block task yields: nothing past the end of the file, else the block's terms, the
  // file bytes they cover and the bytes to transfer for them.
  struct BlockOutcome {
    std::vector<FileTerm> terms;
    uint64_t covered_bytes = 0;
    uint64_t transfer_bytes = 0;
  };
  using BlockResult = common::Result<std::optional<BlockOutcome>, FileReconstructionError>;

  // Queues the two first blocks (the minimum fetch size, then twice that). The request covers
  // `byte_range`, or the whole file when it is absent. A minimum fetch size of 0 is taken as
  // 1 byte and a maximum below the minimum as the minimum; a completion-rate half-life that is
  // not positive is a Configuration error. `clock` (the monotonic clock when empty) times the
  // consumption of the blocks. `stop` is the run's: the block tasks end when it is requested.
  // Term blocks are built with `direct_read_block_bytes` (retrieve_file_term_block).
  static common::Result<std::unique_ptr<ReconstructionTermManager>, FileReconstructionError> create(
      const runtime::VekContext& context, std::shared_ptr<api::Client> client,
      std::shared_ptr<const Config> config, core::DataHash file_hash,
      std::optional<api::FileRange> byte_range,
      std::shared_ptr<ItemProgressUpdater> progress_updater, Clock clock = {},
      std::stop_token stop = {}, uint64_t direct_read_block_bytes = kDirectReadBlockBytes);

  ReconstructionTermManager(const ReconstructionTermManager&) = delete;
  ReconstructionTermManager& operator=(const ReconstructionTermManager&) = delete;
  // Stops the block tasks.
  ~ReconstructionTermManager();

  // The next block's terms in file order, or nothing at the end of the file. While it waits
  // for a block, a stop request ends the wait and the call returns nothing with the block
  // still queued: a caller that passes a token looks at it before taking nothing for the end.
  common::Result<std::optional<std::vector<FileTerm>>, FileReconstructionError> next_file_terms(
      std::stop_token stop = {});

  // Whether everything up to the known end of the file is scheduled.
  bool is_done_fetching() const { return fetch_position_ >= known_end_->load(); }

  uint64_t fetch_position() const { return fetch_position_; }
  uint64_t known_end() const { return known_end_->load(); }
  size_t queue_size() const { return queue_.size(); }
  // Bytes per second, 0 before the first observation.
  double completion_rate() const { return completion_rate_.value(); }

 private:
  // Passes a stop of the run on to the block tasks.
  struct StopTasks {
    std::stop_source tasks;
    void operator()() { tasks.request_stop(); }
  };

  struct HandedOut {
    std::chrono::steady_clock::time_point at;
    uint64_t start = 0;
    uint64_t end = 0;
  };

  ReconstructionTermManager(const runtime::VekContext& context, std::shared_ptr<api::Client> client,
                            std::shared_ptr<const Config> config, core::DataHash file_hash,
                            std::optional<api::FileRange> byte_range,
                            std::shared_ptr<ItemProgressUpdater> progress_updater, Clock clock,
                            core::ExpWeightedMovingAvg completion_rate, std::stop_token stop,
                            uint64_t direct_read_block_bytes);

  void update_completion_rate();
  void schedule_next_block();
  // Queues a block task for up to `size` bytes from the fetch position.
  void prefetch_block(uint64_t size);

  const std::shared_ptr<runtime::VekRuntime> runtime_;
  const std::shared_ptr<api::Client> client_;
  const std::shared_ptr<const Config> config_;
  const bool multirange_;
  const core::DataHash file_hash_;
  const std::shared_ptr<ItemProgressUpdater> progress_;
  const Clock clock_;
  const uint64_t min_fetch_;
  const uint64_t max_fetch_;
  const uint64_t range_start_;
  const uint64_t range_end_;
  const uint64_t direct_read_block_bytes_;

  std::deque<common::Receiver<BlockResult>> queue_;
  std::optional<HandedOut> last_handed_out_;
  core::ExpWeightedMovingAvg completion_rate_;
  const std::shared_ptr<std::atomic<uint64_t>> known_end_;
  uint64_t fetch_position_;
  uint64_t consumed_position_;
  uint64_t item_size_total_ = 0;
  uint64_t transfer_size_total_ = 0;
  // Requested when the manager is dropped or the run is stopped; every block task holds a token.
  std::stop_source tasks_stop_;
  const std::stop_callback<StopTasks> run_stopped_;
};

// The host of a URL ("scheme://[user@]host[:port]/..."), or nothing when it has none.
std::optional<std::string> url_host(std::string_view url);

}  // namespace vek::data
