// FileReconstructor: rebuilds one file, or one byte range of it, from its reconstruction terms.
//
// The run asks the CAS for the file block by block through the adaptive prefetcher, hands every
// term in file order to a DataWriter together with download-buffer permits for its length and
// a source of its bytes, and finishes the writer after the last block. Terms whose vorb data
// is already downloaded are cut at once; the others get a data task that downloads their vorb
// block (once per block).
//
// The download buffer is a byte budget shared by all downloads: the caller's semaphore, or the
// context's process-wide one, which each run raises by `download_buffer_perfile_size` (up to
// `download_buffer_limit`) while it is active. A term charged by itself holds its permits until
// its bytes are written; a vorb block charged whole (its terms read it one after another) holds
// them until the last view of its decoded bytes is gone, so that the bytes alive at once stay
// within the budget however late a thread lets go of them. A budget still held by a block that a
// download task has not let go of yet may thus come back shortly after the run returns.
//
// One first error: whatever fails first (a block query, a download, the writer) is recorded in
// the run state, cancels the run, and is what the run returns. A run cancelled without an error
// returns 0 bytes. A reconstructor is configured, then run once; running consumes it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>

#include "common/result.h"
#include "vek/api/client.h"
#include "vek/api/range.h"
#include "vek/core/data_hash.h"
#include "vek/data/data_writer.h"
#include "vek/data/file_reconstruction_error.h"
#include "vek/data/file_term.h"
#include "vek/data/progress.h"
#include "vek/data/run_state.h"
#include "vek/runtime/config/groups/reconstruction.h"
#include "vek/runtime/context/vek_context.h"
#include "vek/runtime/utils/adjustable_semaphore.h"

namespace vek::data {

class FileReconstructor {
 public:
  using Config = config::groups::reconstruction::ConfigValueGroup;

  // Takes a private copy of the context's reconstruction configuration and a new
  // cancellation token; no byte range (the whole file), no progress, the shared budget.
  FileReconstructor(runtime::VekContext context, std::shared_ptr<api::Client> client,
                    core::DataHash file_hash);

  FileReconstructor(FileReconstructor&&) = default;
  FileReconstructor(const FileReconstructor&) = delete;
  FileReconstructor& operator=(const FileReconstructor&) = delete;

  // Options, set before the run.
  void set_byte_range(api::FileRange range) { byte_range_ = range; }
  void set_progress_updater(std::shared_ptr<ItemProgressUpdater> updater) {
    progress_ = std::move(updater);
  }
  // A budget of the caller's, used as it is instead of the shared one.
  void set_download_buffer_semaphore(std::shared_ptr<utils::AdjustableSemaphore> semaphore) {
    semaphore_ = std::move(semaphore);
  }
  // How far ahead of the writer the blocks of a store on local disk or in memory are read
  // (kLocalReadAhead unless set); other stores are read as far ahead as the budget allows.
  void set_local_read_ahead(uint64_t bytes) { local_read_ahead_ = bytes; }
  // The size that the blocks of a store on local disk or in memory are cut to
  // (kDirectReadBlockBytes unless set; 0: not cut).
  void set_direct_read_block_bytes(uint64_t bytes) { direct_read_block_bytes_ = bytes; }
  static constexpr uint64_t kLocalReadAhead = uint64_t{32} << 20;
  // Requesting a stop on it cancels the run from any thread.
  std::stop_source cancellation() const { return cancellation_; }

  // Writes the reconstruction into the file at `path` (parent directories created with mode
  // 0777, the file opened with create, truncated when `truncate`, mode 0666, both before the
  // umask), starting at `write_offset`, else at the range start, else at 0. Returns the bytes
  // written. Failing to prepare the file is an Io error and nothing is reconstructed; so is
  // anything but a regular file at `path` (a named pipe, a device), which is never waited on.
  common::Result<uint64_t, FileReconstructionError> reconstruct_to_file(
      const std::filesystem::path& path, std::optional<uint64_t> write_offset, bool truncate) &&;

  // The run state a writer for run() is created with.
  std::shared_ptr<RunState> make_run_state() const;

  // Runs the reconstruction into `writer` (created on `run_state`) and returns the bytes
  // scheduled, which the writer has written when it finished. The writer sees positions
  // relative to the range start. The writer is dropped when the run ends.
  common::Result<uint64_t, FileReconstructionError> run(std::unique_ptr<DataWriter> writer,
                                                        std::shared_ptr<RunState> run_state) &&;

 private:
  // Completed with a byte count, or nothing for a cancellation.
  using LoopResult = common::Result<std::optional<uint64_t>, FileReconstructionError>;
  LoopResult run_loop(DataWriter& writer, const std::shared_ptr<RunState>& run_state);

  runtime::VekContext context_;
  std::shared_ptr<api::Client> client_;
  std::shared_ptr<const Config> config_;
  std::stop_source cancellation_;
  core::DataHash file_hash_;
  std::optional<api::FileRange> byte_range_;
  std::shared_ptr<ItemProgressUpdater> progress_;
  std::shared_ptr<utils::AdjustableSemaphore> semaphore_;
  uint64_t local_read_ahead_ = kLocalReadAhead;
  uint64_t direct_read_block_bytes_ = kDirectReadBlockBytes;
};

// The budget of `active` concurrent downloads: min(limit, size + active × per-file),
// saturating.
uint64_t download_buffer_target(const FileReconstructor::Config& config, uint64_t active);

}  // namespace vek::data
