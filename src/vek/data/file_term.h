// FileTerm: one contiguous piece of a file whose bytes come from a run of chunks of one vorb,
// and the term block: the terms the CAS answers for one byte range of the file.
//
// Terms are cheap to copy; copies share the vorb block and the URL set of their term block.
// The terms of one term block that read the same vorb range share one VorbBlock, whose data is
// downloaded once and cut into every term's bytes without copying.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include "common/result.h"
#include "vek/api/client.h"
#include "vek/api/range.h"
#include "vek/api/shared_bytes.h"
#include "vek/core/data_hash.h"
#include "vek/data/data_writer.h"
#include "vek/data/file_reconstruction_error.h"
#include "vek/data/term_block_retrieval_urls.h"
#include "vek/data/vorb_block.h"
#include "vek/runtime/native/vek_runtime.h"
#include "vek/runtime/utils/unique_id.h"

namespace vek::data {

struct FileTerm {
  std::shared_ptr<VorbBlock> vorb_block;
  std::shared_ptr<TermBlockRetrievalURLs> urls;
  api::FileRange byte_range;    // file bytes [start, end)
  api::ChunkRange chunk_range;  // chunks of the vorb [start, end)
  // Index of the term's first chunk in the vorb block's chunk order.
  size_t chunk_position = 0;
  // Bytes to skip at the start of the first chunk.
  uint64_t skip = 0;

  uint64_t size() const { return byte_range.end - byte_range.start; }

  // The term's bytes out of its vorb block's data, sharing its buffer. Fails when the data's
  // chunk offsets or bytes do not reach as far as the term.
  common::Result<api::SharedBytes, FileReconstructionError> extract_bytes(
      const VorbBlockData& data) const;

  // The term's bytes once its vorb block's data is there. Unless a retrieval of the block is
  // already running or done (VorbBlock::claim_fetch), starts a task on `runtime` (a blocking
  // thread) that retrieves it (downloading it unless another term did); the source returned
  // waits for that retrieval and cuts the term's bytes. The task itself does not watch the
  // run's cancellation; the source stops waiting when its stop token fires. A task that ends
  // without a result gives TaskJoin; a failed retrieval is retried by the next term that asks.
  TermDataSource get_data_task(const runtime::VekRuntime& runtime,
                               const VorbDownload& download) const;
  // The same as data the writer takes itself: `ready` once the block's retrieval has ended.
  // A failed retrieval is told to `download.on_failure` at once. With `download.writer`, the
  // retrieval starts only once the writer comes within `download.read_ahead` bytes of this
  // term (no thread waits for it meanwhile), and not at all when the writer ends first.
  PendingTermData pending_data(const runtime::VekRuntime& runtime,
                               const VorbDownload& download) const;
};

// A term while its term block is built: the vorb block given by its index.
struct FileTermEntry {
  size_t vorb_block_index = 0;
  api::FileRange byte_range;
  api::ChunkRange chunk_range;
  size_t chunk_position = 0;
  uint64_t skip = 0;
};

// A term block before its parts are shared.
struct TermBlockParts {
  api::FileRange covered;  // [first term start, last term end]; [0, 0] without terms
  uint64_t transfer_bytes = 0;
  utils::UniqueId version{0};
  std::vector<RetrievalUrl> urls;  // one per vorb block, at its URL index
  std::vector<std::shared_ptr<VorbBlock>> vorb_blocks;
  std::vector<FileTermEntry> entries;
};

// The terms of a term block, in file order.
struct FileTermBlock {
  api::FileRange covered;
  uint64_t transfer_bytes = 0;
  std::vector<FileTerm> terms;
};

// The decoded size that vorb blocks of a store read straight from disk or memory are cut to
// (direct_read_blocks.h).
inline constexpr uint64_t kDirectReadBlockBytes = uint64_t{8} << 20;

// Asks the CAS for the reconstruction of `range` of the file and builds its vorb blocks,
// entries and URL list with a new version. Nothing when the CAS has nothing to reconstruct;
// a query error becomes CasClient, an answer that does not hold together
// CorruptedReconstruction. The query ends once `stop` is requested (Client::get_reconstruction).
// On a store read straight from disk or memory, blocks are cut to about
// `direct_read_block_bytes` (0: not cut).
common::Result<std::optional<TermBlockParts>, FileReconstructionError> query_term_block_parts(
    api::Client& client, bool multirange, const core::DataHash& file_hash, api::FileRange range,
    std::stop_token stop = {}, uint64_t direct_read_block_bytes = kDirectReadBlockBytes);

// The same, with the URL set and the vorb blocks shared by the terms.
common::Result<std::optional<FileTermBlock>, FileReconstructionError> retrieve_file_term_block(
    api::Client& client, bool multirange, const core::DataHash& file_hash, api::FileRange range,
    std::stop_token stop = {}, uint64_t direct_read_block_bytes = kDirectReadBlockBytes);

}  // namespace vek::data
