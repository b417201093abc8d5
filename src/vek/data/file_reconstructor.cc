#include "vek/data/file_reconstructor.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/regular_file.h"
#include "vek/core/make_directories.h"
#include "vek/data/data_error.h"
#include "vek/data/file_term.h"
#include "vek/data/reconstruction_term_manager.h"
#include "vek/data/sequential_writer.h"
#include "vek/data/write_target.h"
#include "vek/runtime/logging.h"
#include "vek/simulation/direct_access_client.h"

namespace vek::data {

namespace logging = runtime::logging;

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// The share of the process-wide budget that one active run adds, taken back when it ends.
class SharedBudgetGuard {
 public:
  SharedBudgetGuard(std::shared_ptr<utils::AdjustableSemaphore> semaphore,
                    std::shared_ptr<std::atomic<uint64_t>> active,
                    std::shared_ptr<const FileReconstructor::Config> config)
      : semaphore_(std::move(semaphore)), active_(std::move(active)), config_(std::move(config)) {}
  SharedBudgetGuard(const SharedBudgetGuard&) = delete;
  SharedBudgetGuard& operator=(const SharedBudgetGuard&) = delete;

  // Counts this run in and raises the budget; the capacity added comes back as a permit.
  std::optional<utils::AdjustableSemaphorePermit> raise() {
    uint64_t n = active_->fetch_add(1) + 1;
    raised_ = true;
    return semaphore_->increment_permits_to_target(download_buffer_target(*config_, n));
  }

  ~SharedBudgetGuard() {
    if (!raised_) return;
    uint64_t current = active_->load();
    while (current > 0 && !active_->compare_exchange_weak(current, current - 1)) {
    }
    uint64_t m = current > 0 ? current - 1 : 0;
    (void)semaphore_->decrement_permits_to_target(download_buffer_target(*config_, m));
  }

 private:
  std::shared_ptr<utils::AdjustableSemaphore> semaphore_;
  std::shared_ptr<std::atomic<uint64_t>> active_;
  std::shared_ptr<const FileReconstructor::Config> config_;
  bool raised_ = false;
};

FileReconstructionError io_error(int err) {
  return FileReconstructionError(core::IoError::from_errno(err));
}

// Data that is there already.
PendingTermData ready_data(common::Result<TermBytes, FileReconstructionError> bytes) {
  auto shared =
      std::make_shared<common::Result<TermBytes, FileReconstructionError>>(std::move(bytes));
  return PendingTermData{[] { return true; },
                         [shared](std::stop_token) { return std::move(*shared); }};
}

// Where the terms of one vorb block sit in a list of terms.
struct BlockRun {
  size_t first = 0;
  size_t last = 0;
  size_t count = 0;
};

std::unordered_map<const VorbBlock*, BlockRun> block_runs(const std::vector<FileTerm>& terms) {
  std::unordered_map<const VorbBlock*, BlockRun> runs;
  for (size_t i = 0; i < terms.size(); ++i) {
    auto [run, added] = runs.try_emplace(terms[i].vorb_block.get(), BlockRun{i, i, 0});
    run->second.last = i;
    ++run->second.count;
  }
  return runs;
}

}  // namespace

uint64_t download_buffer_target(const FileReconstructor::Config& config, uint64_t active) {
  const uint64_t limit = config.download_buffer_limit.bytes();
  const uint64_t size = config.download_buffer_size.bytes();
  const uint64_t per_file = config.download_buffer_perfile_size.bytes();
  if (per_file != 0 && active > kMax / per_file) return limit;
  uint64_t added = active * per_file;
  uint64_t total = added > kMax - size ? kMax : size + added;
  return std::min(limit, total);
}

FileReconstructor::FileReconstructor(runtime::VekContext context,
                                     std::shared_ptr<api::Client> client, core::DataHash file_hash)
    : context_(std::move(context)),
      client_(std::move(client)),
      config_(std::make_shared<const Config>(context_.config->reconstruction)),
      file_hash_(file_hash) {}

std::shared_ptr<RunState> FileReconstructor::make_run_state() const {
  return std::make_shared<RunState>(cancellation_, file_hash_, progress_);
}

common::Result<uint64_t, FileReconstructionError> FileReconstructor::reconstruct_to_file(
    const std::filesystem::path& path, std::optional<uint64_t> write_offset, bool truncate) && {
  logging::log_event(
      logging::Level::kInfo,
      {{"message", "Reconstructing file to disk"},
       {"file_hash", file_hash_.hex()},
       {"byte_range", byte_range_ ? byte_range_->debug() : std::string("None")},
       {"path", path.string()},
       {"write_offset", write_offset ? std::to_string(*write_offset) : std::string("None")}});

  if (path.has_parent_path()) {
    if (auto made = core::make_directories(path.parent_path()); !made.ok()) {
      return common::err(FileReconstructionError(std::move(made).error()));
    }
  }
  // A truncated file is cut only when its first bytes are ready (or at the end, when there are
  // none): a run that fails before that leaves what the file held. A named pipe at the path,
  // whose open would wait for a reader, or a device is refused without waiting. So is a
  // symbolic link, which is never followed: the file is written where the caller named it,
  // never wherever a link there points.
  auto opened = platform::open_regular_file(path.native(), O_WRONLY | O_CREAT | O_NOFOLLOW, 0666);
  if (!opened.ok()) {
    if (opened.error() == platform::kNotRegularFile) {
      return common::err(FileReconstructionError(core::IoError{
          core::IoErrorKind::kInvalidInput, path.string() + " is not a regular file"}));
    }
    if (opened.error() == ELOOP) {
      return common::err(FileReconstructionError(
          core::IoError{core::IoErrorKind::kInvalidInput,
                        path.string() + " is a symbolic link, which is never written through"}));
    }
    return common::err(FileReconstructionError(
        core::IoError::from_errno(opened.error(), "Failed to open " + path.string())));
  }
  const int fd = *opened;
  // The file's own descriptor for the final cut, so that it is made to what was opened, never
  // to what the path names by then.
  const int end_fd = truncate ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
  if (truncate && end_fd < 0) {
    const int error = errno;
    ::close(fd);
    return common::err(io_error(error));
  }
  struct EndFd {
    int fd;
    ~EndFd() {
      if (fd >= 0) ::close(fd);
    }
  } end_file{end_fd};
  auto target = std::make_unique<FdWriteTarget>(fd, truncate);
  uint64_t position = write_offset ? *write_offset : byte_range_ ? byte_range_->start : 0;
  if (position != 0) {
    if (position > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
      return common::err(io_error(EINVAL));
    }
    if (::lseek(fd, static_cast<off_t>(position), SEEK_SET) < 0) {
      return common::err(FileReconstructionError(
          core::IoError::from_errno(errno, "Failed to seek in " + path.string())));
    }
  }

  auto run_state = make_run_state();
  std::unique_ptr<DataWriter> writer =
      SequentialWriter::create(context_, std::move(target), config_->use_vectored_write, run_state);
  auto written = std::move(*this).run(std::move(writer), std::move(run_state));
  if (written.ok() && truncate) {
    // The file ends where the run's bytes end, also when there were none.
    const uint64_t end = position + *written;
    if (end > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
      return common::err(io_error(EINVAL));
    }
    // Only a file of another size is cut: cutting a file, even to the size it has, makes the
    // file system flush it to disk on its next close.
    struct stat st;
    if (::fstat(end_file.fd, &st) < 0) {
      return common::err(FileReconstructionError(
          core::IoError::from_errno(errno, "Failed to inspect " + path.string())));
    }
    if (static_cast<uint64_t>(st.st_size) != end &&
        ::ftruncate(end_file.fd, static_cast<off_t>(end)) < 0) {
      return common::err(FileReconstructionError(
          core::IoError::from_errno(errno, "Failed to cut " + path.string())));
    }
  }
  return written;
}

common::Result<uint64_t, FileReconstructionError> FileReconstructor::run(
    std::unique_ptr<DataWriter> writer, std::shared_ptr<RunState> run_state) && {
  LoopResult result = run_loop(*writer, run_state);
  if (!result.ok()) {
    run_state->set_error(result.error());
    // Stops the writer's term tasks and thread before the error goes up.
    writer.reset();
    return common::err(std::move(result).error());
  }
  if (!result->has_value()) {
    writer.reset();
    if (auto error = run_state->check_error()) return common::err(std::move(*error));
    // Cancelled: not a success, whatever the size of the file.
    return common::err(FileReconstructionError(runtime::JoinError::cancelled()));
  }
  return **result;
}

FileReconstructor::LoopResult FileReconstructor::run_loop(
    DataWriter& writer, const std::shared_ptr<RunState>& run_state) {
  RunState& state = *run_state;
  // The stored error, a cancellation, or nothing when the run may go on.
  auto stopped = [&]() -> std::optional<LoopResult> {
    auto verdict = state.check_run_state();
    if (!verdict.ok()) return LoopResult(common::err(std::move(verdict).error()));
    if (*verdict == RunState::Verdict::kCancelled) return LoopResult(std::optional<uint64_t>());
    return std::nullopt;
  };
  if (auto end = stopped()) return std::move(*end);

  auto manager =
      ReconstructionTermManager::create(context_, client_, config_, file_hash_, byte_range_,
                                        progress_, {}, state.token(), direct_read_block_bytes_);
  if (!manager.ok()) return common::err(std::move(manager).error());

  // Declared before the held permit, so the permit goes back before the budget is lowered.
  std::optional<SharedBudgetGuard> shared_budget;
  std::shared_ptr<utils::AdjustableSemaphore> semaphore = semaphore_;
  std::optional<utils::AdjustableSemaphorePermit> held;
  if (!semaphore) {
    semaphore = context_.common->download_buffer_semaphore;
    shared_budget.emplace(semaphore, context_.common->active_downloads, config_);
    held = shared_budget->raise();
  }

  const uint64_t range_start = byte_range_ ? byte_range_->start : 0;
  std::stop_token stop = state.token();
  // The term-data tasks end with the run: they start nothing and retry nothing once it is over.
  // A failed block retrieval fails the run at once, though the writer may still be far from
  // its terms.
  VorbDownload download{
      client_,
      context_.config->client.enable_multirange_fetching,
      progress_,
      stop,
      [run_state = std::weak_ptr<RunState>(run_state)](const FileReconstructionError& error) {
        if (auto state = run_state.lock()) state->set_error(error);
      },
      /*writer=*/nullptr,
      /*writer_origin=*/0,
      /*read_ahead=*/0};
  // A store on local disk or in memory answers at once: a block read far ahead of the writer
  // would only sit in memory, in a fresh buffer that costs more to fault in than to fill.
  // Blocks are read once the writer comes near them; the budget still bounds the rest.
  if (dynamic_cast<const simulation::DirectAccessClient*>(client_.get()) != nullptr) {
    download.writer = writer.written_bytes();
    download.writer_origin = range_start;
    download.read_ahead = local_read_ahead_;
  }
  for (;;) {
    if (stop.stop_requested()) return std::move(*stopped());
    auto next = (*manager)->next_file_terms(stop);
    if (stop.stop_requested()) return std::move(*stopped());
    if (!next.ok()) return common::err(std::move(next).error());
    if (!next->has_value()) {
      state.log_progress("All term blocks received and scheduled for writing");
      if (auto finished = writer.finish(); !finished.ok()) {
        if (stop.stop_requested()) return std::move(*stopped());
        return common::err(std::move(finished).error());
      }
      uint64_t total = state.total_bytes_scheduled.load();
      state.log_progress("File reconstruction completed successfully");
      return std::optional<uint64_t>(total);
    }
    if (auto end = stopped()) return std::move(*end);
    state.block_count.fetch_add(1);

    std::vector<FileTerm>& terms = **next;
    const std::unordered_map<const VorbBlock*, BlockRun> runs = block_runs(terms);
    for (size_t index = 0; index < terms.size(); ++index) {
      // Taken out of the block's list: once its last term is handed over, nothing here holds
      // a vorb block (and its decoded data) any more, only the terms the writer still holds.
      const FileTerm term = std::move(terms[index]);
      if (auto end = stopped()) return std::move(*end);
      const uint64_t size = term.size();
      logging::log_event(logging::Level::kDebug, {{"message", "Processing file term"},
                                                  {"file_hash", file_hash_.hex()},
                                                  {"vorb_hash", term.vorb_block->vorb_hash().hex()},
                                                  {"term_byte_range", term.byte_range.debug()},
                                                  {"term_size", std::to_string(size)}});

      // Terms that read one vorb block one after another are charged the block's whole
      // decoded size, since its buffer lives until the last of them is written: the first
      // takes the budget for the block before it is fetched and gives it to the block, whose
      // decoded bytes carry it until the last view of them is gone (which may be after the
      // last term is written: the thread that fetched the block, say, lets go of it a little
      // later). The terms carry none. A block of unknown size, or whose terms are not
      // consecutive, is charged term by term: holding one block's budget while waiting for
      // another's could wait forever.
      const BlockRun& run = runs.at(term.vorb_block.get());
      const std::optional<uint64_t> block_size = term.vorb_block->size();
      const bool by_block = block_size && run.last - run.first + 1 == run.count;
      std::optional<utils::AdjustableSemaphorePermit> permit;
      if (!by_block || index == run.first) {
        const uint64_t charge = by_block ? *block_size : size;
        if (held) permit = held->split(charge);
        if (!permit) {
          held.reset();
          if (stop.stop_requested()) return std::move(*stopped());
          auto acquired = semaphore->acquire_many(charge, stop);
          if (!acquired.ok()) {
            if (stop.stop_requested()) return std::move(*stopped());
            return common::err(FileReconstructionError::internal(
                fmt::format("Error acquiring download buffer permit: {}",
                            acquire_error_text(acquired.error()))));
          }
          permit.emplace(std::move(acquired).value());
        }
      }
      if (by_block && permit) {
        term.vorb_block->hold_budget(std::move(*permit));
        permit.reset();
      }

      // The writer takes the bytes itself once the block is there: no thread waits per term.
      PendingTermData data;
      if (auto present = term.vorb_block->data_if_present()) {
        auto bytes = term.extract_bytes(*present);
        if (!bytes.ok()) return common::err(std::move(bytes).error());
        data = ready_data(std::move(bytes));
      } else {
        data = term.pending_data(*context_.runtime, download);
      }
      auto queued = writer.set_next_term_pending_data(term.byte_range.start - range_start,
                                                      term.byte_range.end - range_start,
                                                      std::move(permit), std::move(data));
      if (!queued.ok()) {
        // A writer that ended because the run was cancelled refuses the term: the run ends as
        // the cancellation (or the error behind it) ended it, not with the refusal.
        if (stop.stop_requested()) return std::move(*stopped());
        return common::err(std::move(queued).error());
      }
      state.total_terms_processed.fetch_add(1);
      state.total_bytes_scheduled.fetch_add(size);
    }
  }
}

}  // namespace vek::data
