/*
 * Reads a file's reconstruction ahead of its consumer. prefetch_block cuts the next byte range,
 * moves fetch_position_ past it and queues the receiving end of a channel that a blocking task
 * fills through run_block_task. next_file_terms measures how long the previous block kept the
 * caller busy, tops up the queue by at most one block and then waits on the front channel, so
 * blocks come out in file order whichever task ends first. Tasks hold copies and shared pointers,
 * not the manager, and report an early end of file by lowering the shared known end.
 */
#include "vek/data/reconstruction_term_manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <string>
#include <utility>

#include "vek/runtime/logging.h"

namespace vek::data {

namespace logging = runtime::logging;

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Compares against the room left before adding, because the sum itself could wrap: with a at kMax
// - 5 and b at 10, 10 > 5 yields kMax.
uint64_t saturating_add(uint64_t a, uint64_t b) { return b > kMax - a ? kMax : a + b; }

// Several tasks may lower the same value at once. A failed exchange reloads current, so the loop
// compares again and the smallest bound wins in either order: from 100, bounds 80 and 60 leave 60.
void lower_to(std::atomic<uint64_t>& value, uint64_t bound) {
  uint64_t current = value.load();
  while (bound < current && !value.compare_exchange_weak(current, bound)) {
  }
}

// Fractions dropped, negative values 0, values past the range the largest one.
uint64_t to_unsigned(double value) {
  // The negated test also catches NaN, which a plain value <= 0 would let through to the cast.
  if (!(value > 0)) return 0;
  // As a double this literal rounds to 2^64, the first value that does not fit; casting it or
  // anything larger would be undefined.
  if (value >= 18446744073709551615.0) return kMax;
  return static_cast<uint64_t>(value);
}

std::string range_text(uint64_t start, uint64_t end) { return api::FileRange{start, end}.debug(); }

// Runs on a blocking thread and yields an error, an empty optional when nothing lies at start, or
// the block's terms. It lowers known_end before its result is received, so the manager can stop
// scheduling while earlier blocks are still waiting in the queue.
ReconstructionTermManager::BlockResult run_block_task(api::Client& client, bool multirange,
                                                      const core::DataHash& file_hash,
                                                      std::atomic<uint64_t>& known_end,
                                                      uint64_t start, uint64_t end,
                                                      uint64_t direct_read_block_bytes,
                                                      std::stop_token stop) {
  // Nobody waits for the block any more.
  if (stop.stop_requested()) {
    return common::err(FileReconstructionError(runtime::JoinError::cancelled()));
  }
  auto block = retrieve_file_term_block(client, multirange, file_hash, api::FileRange{start, end},
                                        std::move(stop), direct_read_block_bytes);
  if (!block.ok()) return common::err(std::move(block).error());
  if (!block->has_value()) {
    lower_to(known_end, start);
    return std::optional<ReconstructionTermManager::BlockOutcome>();
  }
  FileTermBlock& terms = **block;
  // No terms is an empty file, which only the range from 0 can find; past 0 the answer would
  // claim the file ends before the bytes already found.
  if (terms.terms.empty() && start > 0) {
    return common::err(FileReconstructionError::CorruptedReconstruction{
        fmt::format("the reconstruction of {} has no terms", range_text(start, end))});
  }
  // A block that covers less than was asked marks the end of the file: asked for 100 to 200 and
  // covered to 150, the known end drops to 150.
  if (terms.covered.end < end) lower_to(known_end, terms.covered.end);
  return std::optional<ReconstructionTermManager::BlockOutcome>(
      ReconstructionTermManager::BlockOutcome{
          std::move(terms.terms), terms.covered.end - terms.covered.start, terms.transfer_bytes});
}

}  // namespace

std::optional<std::string> url_host(std::string_view url) {
  auto scheme = url.find("://");
  // A separator at position 0 means the scheme is empty, which counts as no URL.
  if (scheme == std::string_view::npos || scheme == 0) return std::nullopt;
  std::string_view rest = url.substr(scheme + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Searches from the back so that user information containing an @ itself is cut off whole;
  // user@host:80 becomes host:80 here and host below.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  std::string_view host;
  // Colons inside brackets belong to an IPv6 literal, so the host ends at the closing bracket,
  // which is kept, and not at the first colon.
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  if (host.empty()) return std::nullopt;
  return std::string(host);
}

common::Result<std::unique_ptr<ReconstructionTermManager>, FileReconstructionError>
ReconstructionTermManager::create(const runtime::VekContext& context,
                                  std::shared_ptr<api::Client> client,
                                  std::shared_ptr<const Config> config, core::DataHash file_hash,
                                  std::optional<api::FileRange> byte_range,
                                  std::shared_ptr<ItemProgressUpdater> progress_updater,
                                  Clock clock, std::stop_token stop,
                                  uint64_t direct_read_block_bytes) {
  auto rate =
      core::ExpWeightedMovingAvg::new_count_decay(config->completion_rate_estimator_half_life);
  if (!rate.ok()) {
    return common::err(FileReconstructionError::Configuration{
        fmt::format("completion_rate_estimator_half_life: {}", rate.error())});
  }
  // Calling an empty std::function throws, so the default is put in place before the manager can
  // use it.
  if (!clock) clock = [] { return std::chrono::steady_clock::now(); };
  std::unique_ptr<ReconstructionTermManager> manager(new ReconstructionTermManager(
      context, std::move(client), std::move(config), file_hash, byte_range,
      std::move(progress_updater), std::move(clock), std::move(rate).value(), std::move(stop),
      direct_read_block_bytes));
  // With a minimum of 8, a maximum of 64 and a range of 0 to 100, these queue 0 to 8 and 8 to 24.
  // With a range of 0 to 12 the first block takes all 12 bytes and the second is skipped.
  manager->prefetch_block(manager->min_fetch_);
  manager->prefetch_block(saturating_add(manager->min_fetch_, manager->min_fetch_));
  logging::log_event(logging::Level::kDebug,
                     {{"message", "Initial prefetch blocks queued"},
                      {"file_hash", manager->file_hash_.hex()},
                      {"prefetch_queue_size", std::to_string(manager->queue_.size())}});
  return manager;
}

// Initialization follows the declaration order in the class: min_fetch_ needs config_, and
// known_end_ needs range_end_. run_stopped_ must stay last, after tasks_stop_, because a
// stop_callback runs inside its own constructor if the stop was already requested.
ReconstructionTermManager::ReconstructionTermManager(
    const runtime::VekContext& context, std::shared_ptr<api::Client> client,
    std::shared_ptr<const Config> config, core::DataHash file_hash,
    std::optional<api::FileRange> byte_range, std::shared_ptr<ItemProgressUpdater> progress_updater,
    Clock clock, core::ExpWeightedMovingAvg completion_rate, std::stop_token stop,
    uint64_t direct_read_block_bytes)
    : runtime_(context.runtime),
      client_(std::move(client)),
      config_(std::move(config)),
      multirange_(context.config->client.enable_multirange_fetching),
      file_hash_(file_hash),
      progress_(std::move(progress_updater)),
      clock_(std::move(clock)),
      min_fetch_(std::max<uint64_t>(config_->min_reconstruction_fetch_size.bytes(), 1)),
      max_fetch_(std::max(min_fetch_, config_->max_reconstruction_fetch_size.bytes())),
      range_start_(byte_range ? byte_range->start : 0),
      range_end_(byte_range ? byte_range->end : kMax),
      direct_read_block_bytes_(direct_read_block_bytes),
      completion_rate_(std::move(completion_rate)),
      known_end_(std::make_shared<std::atomic<uint64_t>>(range_end_)),
      fetch_position_(range_start_),
      consumed_position_(range_start_),
      run_stopped_(std::move(stop), StopTasks{tasks_stop_}) {}

ReconstructionTermManager::~ReconstructionTermManager() { tasks_stop_.request_stop(); }

common::Result<std::optional<std::vector<FileTerm>>, FileReconstructionError>
ReconstructionTermManager::next_file_terms(std::stop_token stop) {
  using Terms = std::optional<std::vector<FileTerm>>;
  // Comes before the wait below, so the measured time is what the caller spent on the last block
  // and does not include waiting for the next one. The scheduling that follows uses the fresh
  // rate.
  update_completion_rate();
  if (!is_done_fetching()) schedule_next_block();

  // Scheduling came first, so an empty queue means that no range is left to fetch.
  if (queue_.empty()) return Terms();
  std::optional<BlockResult> result = queue_.front().recv(stop);
  // Returning before the pop keeps the receiver at the front, and a later call can still take this
  // block.
  if (!result && stop.stop_requested()) return Terms();
  queue_.pop_front();
  if (!result) {
    // The task was dropped without running: its pool is shutting down.
    return common::err(FileReconstructionError::internal(
        fmt::format("Join error: {}", runtime::JoinError::cancelled().to_string())));
  }
  if (!result->ok()) return common::err(std::move(*result).error());

  std::optional<BlockOutcome>& outcome = result->value();
  if (!outcome) {
    // Makes is_done_fetching true, so later calls schedule nothing more.
    known_end_->store(fetch_position_);
    if (progress_) progress_->update_item_size(item_size_total_, true);
    logging::log_event(logging::Level::kInfo,
                       {{"message", "Completed prefetch queue; end of file reached."},
                        {"file_hash", file_hash_.hex()},
                        {"prefetched_byte_position", std::to_string(fetch_position_)}});
    return Terms();
  }

  std::vector<FileTerm>& terms = outcome->terms;
  // An empty term list only gets through run_block_task for a block starting at 0, so 0 is also
  // the right consumed position for it.
  uint64_t block_start = terms.empty() ? 0 : terms.front().byte_range.start;
  uint64_t block_end = terms.empty() ? 0 : terms.back().byte_range.end;
  // Starts the timing that update_completion_rate ends on the next call.
  last_handed_out_ = HandedOut{clock_(), block_start, block_end};
  // Consumed means handed out: the block the caller is about to work on no longer counts as
  // buffered.
  consumed_position_ = block_end;

  std::string domain = "unknown";
  if (!terms.empty()) {
    if (auto url = terms.front().urls->try_first_url()) {
      if (auto host = url_host(*url)) domain = std::move(*host);
    }
  }
  logging::log_event(logging::Level::kInfo,
                     {{"message", "Received block of file terms from prefetch queue"},
                      {"file_hash", file_hash_.hex()},
                      {"domain", domain},
                      {"block_start", std::to_string(block_start)},
                      {"block_end", std::to_string(block_end)},
                      {"block_size", std::to_string(terms.size())}});
  if (progress_) {
    // Totals grow as blocks are handed out and by the bytes actually covered, so a range cut short
    // by the end of the file is not overstated.
    item_size_total_ = saturating_add(item_size_total_, outcome->covered_bytes);
    transfer_size_total_ = saturating_add(transfer_size_total_, outcome->transfer_bytes);
    progress_->update_item_size(item_size_total_, false);
    progress_->update_transfer_size(transfer_size_total_);
  }
  return Terms(std::move(terms));
}

void ReconstructionTermManager::update_completion_rate() {
  if (!last_handed_out_) return;
  HandedOut block = *last_handed_out_;
  // Cleared so that each block is observed once, even if the next call returns without a new
  // block.
  last_handed_out_.reset();
  double elapsed = std::chrono::duration<double>(clock_() - block.at).count();
  uint64_t bytes = block.end - block.start;
  // An empty block says nothing about speed and is left out. The floor of one microsecond prevents
  // division by zero; 50,000,000 bytes in 2 seconds give an observation of 25,000,000 per second.
  if (bytes > 0) completion_rate_.update(static_cast<double>(bytes) / std::max(elapsed, 0.000001));
  logging::log_event(
      logging::Level::kInfo,
      {{"message",
        "Updated completion rate estimate based on previous block completion time (seconds)."},
       {"file_hash", file_hash_.hex()},
       {"block_start", std::to_string(block.start)},
       {"block_end", std::to_string(block.end)},
       {"block_size", std::to_string(bytes)},
       {"completion_time", fmt::format("{}", elapsed)}});
}

// Aims to have as many bytes scheduled but not handed out as the caller uses in the target time.
// At 5,000,000 bytes per second and a target of 10 seconds that is 50,000,000; with 30,000,000
// buffered, 20,000,000 are wanted, subject to the fetch limits.
void ReconstructionTermManager::schedule_next_block() {
  double target_secs =
      std::chrono::duration<double>(config_->target_block_completion_time.to_chrono()).count();
  // While the rate is still 0, the configured minimum buffer alone decides.
  double desired = std::max(target_secs * completion_rate_.value(),
                            static_cast<double>(config_->min_prefetch_buffer.bytes()));
  uint64_t buffered =
      fetch_position_ > consumed_position_ ? fetch_position_ - consumed_position_ : 0;
  // An empty queue gets a block whatever the buffer figure says, since next_file_terms would
  // otherwise report the end of the file.
  if (!queue_.empty() && static_cast<double>(buffered) >= desired) return;
  uint64_t wanted = to_unsigned(desired - static_cast<double>(buffered));
  prefetch_block(wanted < min_fetch_ ? min_fetch_ : std::min(wanted, max_fetch_));
}

void ReconstructionTermManager::prefetch_block(uint64_t size) {
  size = std::clamp(size, min_fetch_, max_fetch_);
  uint64_t limit = std::min(range_end_, known_end_->load());
  uint64_t start = fetch_position_;
  // With a minimum of 8 and a range end of 100, a block of 16 from 80 ends at 96, and the 4 bytes
  // left are added to it. A last block can therefore exceed max_fetch_, by less than min_fetch_.
  // For an open range the saturated sum below cannot exceed kMax, so nothing is joined.
  uint64_t end = std::min(saturating_add(start, size), limit);
  // A remainder smaller than the minimum block joins this block.
  if (saturating_add(end, min_fetch_) > range_end_) end = range_end_;
  if (end <= start) {
    logging::log_event(
        logging::Level::kDebug,
        {{"message", "Prefetch block skipped - already at or past end of requested range"},
         {"file_hash", file_hash_.hex()}});
    return;
  }
  logging::log_event(logging::Level::kInfo, {{"message", "Scheduling prefetch block"},
                                             {"file_hash", file_hash_.hex()},
                                             {"prefetch_range", range_text(start, end)},
                                             {"requested_block_size", std::to_string(size)},
                                             {"actual_block_size", std::to_string(end - start)},
                                             {"queue_depth", std::to_string(queue_.size() + 1)}});
  // The next block starts exactly here, which keeps the queued ranges contiguous and in order.
  fetch_position_ = end;

  auto [sender, receiver] = common::make_channel<BlockResult>(1);
  (void)runtime_->spawn_blocking([client = client_, multirange = multirange_,
                                  file_hash = file_hash_, known_end = known_end_, start, end,
                                  cut = direct_read_block_bytes_, stop = tasks_stop_.get_token(),
                                  sender = std::move(sender)]() mutable {
    // Turns an exception into an error result. Otherwise the sender would be dropped unsent, and
    // next_file_terms would report the block as cancelled.
    BlockResult result = [&]() -> BlockResult {
      try {
        return run_block_task(*client, multirange, file_hash, *known_end, start, end, cut, stop);
      } catch (const std::exception&) {
        return common::err(FileReconstructionError::internal(
            fmt::format("Join error: {}", runtime::JoinError::panic("").to_string())));
      }
    }();
    (void)sender.send(std::move(result));
  });
  queue_.push_back(std::move(receiver));
}

}  // namespace vek::data
