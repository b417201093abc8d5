// VorbBlock: one fetched range of one vorb, shared by every term of a term block that reads it,
// and downloaded once however many terms need it.
//
// A block is filled in while its term block is built (add_reference, then finish_references)
// and is read-only afterwards, apart from its data cell and its budget. The cell goes from empty
// to filled once: retrieve_data lets one caller at a time download, the others wait for it and
// then use its data; a failed download leaves the cell empty for the next caller. Thread-safe
// once built.
//
// A block may hold download-buffer permits for its whole decoded size (hold_budget). The
// download that fills the cell hands them to the decoded bytes, so that they come back when the
// last view of those bytes is gone, whoever holds it and however late it lets go; a block that
// is never filled gives them back when it goes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "common/thread_annotations.h"
#include "vek/api/client.h"
#include "vek/api/range.h"
#include "vek/api/shared_bytes.h"
#include "vek/core/data_hash.h"
#include "vek/data/file_reconstruction_error.h"
#include "vek/data/progress.h"
#include "vek/data/written_bytes.h"
#include "vek/runtime/utils/adjustable_semaphore.h"

namespace vek::data {

class TermBlockRetrievalURLs;

// One term reading a vorb block: its chunks [chunk_start, chunk_end) and its unpacked length.
struct VorbReference {
  uint32_t chunk_start = 0;
  uint32_t chunk_end = 0;
  uint64_t unpacked_length = 0;
  bool operator==(const VorbReference&) const = default;
};

// The decompressed bytes of a vorb block and where each of its chunks starts in them.
struct VorbBlockData {
  // (chunk index, byte offset of the chunk's start), in the block's chunk order.
  std::vector<std::pair<uint32_t, uint64_t>> chunk_offsets;
  api::SharedBytes data;
};

// Pairs every chunk of `chunk_ranges` (in order) with its start offset from a download's
// offsets (0, then the end of every chunk). Fails when the download gave fewer offsets than
// the ranges have chunks.
common::Result<std::vector<std::pair<uint32_t, uint64_t>>, FileReconstructionError>
build_chunk_offsets(const std::vector<api::ChunkRange>& chunk_ranges,
                    const std::vector<uint32_t>& downloaded_offsets);

// What a vorb block download needs beside the block and its URL set.
struct VorbDownload {
  std::shared_ptr<api::Client> client;
  // Whether a term block rebuilt for a URL refresh groups all ranges of a fetch entry.
  bool multirange = false;
  // Counts the received bytes as transfer bytes; may be null.
  std::shared_ptr<ItemProgressUpdater> progress;
  // The run's cancellation: once requested, no download starts and no attempt is retried.
  std::stop_token stop = {};
  // Told of a retrieval's failure as soon as it fails, unless `stop` was requested by then;
  // may be empty.
  std::function<void(const FileReconstructionError&)> on_failure;
  // When set, a block is retrieved only once the writer has come within `read_ahead` bytes of
  // the first term that needs it (that term's file position minus `writer_origin`, the file
  // position of the writer's first byte).
  std::shared_ptr<const WrittenBytes> writer;
  uint64_t writer_origin = 0;
  uint64_t read_ahead = 0;
};

// One retrieval of a vorb block's data, whose outcome every term of the block that needs it
// waits for. Completed once; thread-safe.
class VorbBlockFetch {
 public:
  using Outcome = common::Result<std::shared_ptr<const VorbBlockData>, FileReconstructionError>;

  // The outcome once there is one; nothing when `stop` fires first.
  std::optional<Outcome> wait(std::stop_token stop) const;
  // Stores the outcome (the first one only) and wakes the waiters.
  void complete(Outcome outcome);
  // Completed with an error.
  bool failed() const;
  // Completed, either way.
  bool completed() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  std::optional<Outcome> outcome_ GUARDED_BY(mu_);
};

class VorbBlock {
 public:
  VorbBlock(core::DataHash vorb_hash, std::vector<api::ChunkRange> chunk_ranges, size_t url_index)
      : vorb_hash_(vorb_hash), chunk_ranges_(std::move(chunk_ranges)), url_index_(url_index) {}

  VorbBlock(const VorbBlock&) = delete;
  VorbBlock& operator=(const VorbBlock&) = delete;

  // The decompressed size of the whole block when the references reach from its first chunk
  // to the end of its last range; nothing otherwise (0 without chunk ranges). `references`
  // must be sorted by chunk start.
  static std::optional<uint64_t> determine_size_if_possible(
      const std::vector<api::ChunkRange>& chunk_ranges,
      const std::vector<VorbReference>& references);

  // While the term block is built.
  void add_reference(VorbReference reference) { references_.push_back(reference); }
  // Sorts the references by chunk start (stable) and determines the size.
  void finish_references();

  const core::DataHash& vorb_hash() const { return vorb_hash_; }
  const std::vector<api::ChunkRange>& chunk_ranges() const { return chunk_ranges_; }
  const std::vector<VorbReference>& references() const { return references_; }
  std::optional<uint64_t> size() const { return size_; }
  size_t url_index() const { return url_index_; }

  // The retrieval the terms of this block share: the one running or done, and false; or,
  // when there is none or the last one failed, a new one that the caller must run (with
  // retrieve_data), and true. Terms whose block is already being fetched thus wait for that
  // fetch instead of each holding a thread of its own.
  std::pair<std::shared_ptr<VorbBlockFetch>, bool> claim_fetch();

  // Permits standing for the block's decoded bytes, taken before it is fetched. Replaces any
  // held before (which go back at once).
  void hold_budget(utils::AdjustableSemaphorePermit permit);

  // The downloaded data, or null while the cell is empty; never waits.
  std::shared_ptr<const VorbBlockData> data_if_present() const;

  // The block's data, downloading it through `download.client` from the entry of `urls` at
  // this block's URL index when the cell is empty. Waits while another caller downloads. A
  // permit or download error comes back as CasClient. The bytes of a download take the block's
  // budget with them.
  common::Result<std::shared_ptr<const VorbBlockData>, FileReconstructionError> retrieve_data(
      const VorbDownload& download, const std::shared_ptr<TermBlockRetrievalURLs>& urls);

 private:
  const core::DataHash vorb_hash_;
  const std::vector<api::ChunkRange> chunk_ranges_;
  const size_t url_index_;
  std::vector<VorbReference> references_;
  std::optional<uint64_t> size_;

  // Until a download takes it over. Declared before the data cell, so that a block that still
  // holds it when it goes drops its data first.
  std::mutex budget_mutex_;
  std::optional<utils::AdjustableSemaphorePermit> budget_ GUARDED_BY(budget_mutex_);

  std::mutex fetch_mutex_;
  std::shared_ptr<VorbBlockFetch> fetch_ GUARDED_BY(fetch_mutex_);

  // The single initializer slot of the data cell.
  std::mutex init_mutex_;
  mutable std::mutex data_mutex_;
  std::shared_ptr<const VorbBlockData> data_ GUARDED_BY(data_mutex_);
  std::atomic<bool> filled_{false};
};

// "[Range { start: 0, end: 4 }, Range { start: 6, end: 9 }]", as error texts show chunk ranges.
std::string chunk_ranges_text(const std::vector<api::ChunkRange>& ranges);

}  // namespace vek::data
