// MemoryClient: the CAS client interface served from process memory. Uploaded vorbs are kept
// whole with their parsed footers, uploaded shards are merged into one in-memory shard, and a
// map answers global-deduplication queries with the bytes of the shard that made a chunk
// eligible. Vorbs may also be random vorbs, generated on demand (add_random_vorb).
//
// Reconstruction answers carry synthetic fetch URLs: version 1 "<vorb hash>:<start>:<end
// exclusive>:<issue millis>", version 2 as in fetch_url.h.
//
// Starts empty and only grows (entries are replaced, never removed); nothing outlives the last
// holder of the shared client. Safe for concurrent use: each of the three stores has its own
// reader-writer lock, and no operation holds two of them at once except reconstruction and
// chunk hashes, which take the shard's and release it before the vorbs'.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/thread_annotations.h"
#include "vek/api/buffer_pool.h"
#include "vek/api/client.h"
#include "vek/core/shard_in_memory.h"
#include "vek/runtime/context/vek_context.h"
#include "vek/simulation/random_vorb.h"
#include "vek/simulation/reconstruction_ranges.h"
#include "vek/simulation/reference_instant.h"
#include "vek/simulation/simulated_client.h"
#include "vek/simulation/simulation_settings.h"

namespace vek::simulation {

namespace memory_client {

struct V1FetchUrl {
  core::DataHash vorb_hash;
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // exclusive
  Instant issued;
};

// "<vorb hash hex>:<start>:<end>:<issue millis>" (0 for an instant before the reference).
std::string generate_fetch_url(const core::DataHash& vorb_hash, std::uint64_t start,
                               std::uint64_t end, Instant issued);
// As the local form, with the first field a 64-digit hex hash; every failure is
// ClientError::InvalidArguments.
api::ClientResult<V1FetchUrl> parse_fetch_url(std::string_view text);

}  // namespace memory_client

// One stored vorb: uploaded (footer and complete bytes) or generated.
struct StoredVorb {
  core::VorbObject footer;
  api::SharedBytes bytes;
};
using VorbStorage = std::variant<StoredVorb, std::shared_ptr<const RandomVorb>>;

class MemoryClient final : public SimulatedClient {
 public:
  // Only the context's configuration is used. Sessions keep the default settings.
  static api::ClientResult<std::shared_ptr<MemoryClient>> create(
      const runtime::VekContext& context, const SimulationSettings& settings = {});
  MemoryClient(const MemoryClient&) = delete;
  MemoryClient& operator=(const MemoryClient&) = delete;

  // api::Client, the slots this client answers its own way, in slot order.
  api::ClientResult<std::optional<std::pair<core::MDBFileInfo, std::optional<core::DataHash>>>>
  get_file_reconstruction_info(const core::DataHash& file_hash) override;
  // One attempt; an expired URL is refused, never refreshed. The expected length is not
  // checked.
  api::ClientResult<api::TermData> get_file_term_data(
      std::unique_ptr<api::URLProvider> url_provider, std::unique_ptr<api::ConnectionPermit> permit,
      api::ProgressCallback progress, std::optional<std::uint64_t> uncompressed_len) override;
  api::ClientResult<std::optional<api::SharedBytes>> query_for_global_dedup_shard(
      const std::string& prefix, const core::DataHash& chunk_hash) override;
  api::ClientResult<void> upload_shard(api::SharedBytes shard,
                                       std::unique_ptr<api::ConnectionPermit> permit,
                                       api::ShardProgressCallback progress) override;
  api::ClientResult<std::uint64_t> upload_vorb(
      const std::string& prefix, api::SerializedVorbObject vorb, api::ProgressCallback progress,
      std::unique_ptr<api::ConnectionPermit> permit) override;
  api::ClientResult<api::FileChunkHashesResponse> get_file_chunk_hashes(
      const core::DataHash& file_hash, std::vector<api::FileRange> dirty_ranges) override;

  // DirectAccessClient.
  api::ClientResult<core::VorbObject> vorb_footer(const core::DataHash& vorb_hash) override;

  api::ClientResult<std::optional<ReconstructionRanges>> compute_reconstruction_ranges(
      const core::DataHash& file_hash, std::optional<api::FileRange> bytes_range) override;

  // Stores a generated vorb under its hash, replacing any vorb there.
  void add_random_vorb(std::shared_ptr<const RandomVorb> vorb);

  // The whole in-memory shard serialized, with its data hash; nothing while it holds no record.
  static core::CoreResult<std::optional<std::pair<core::DataHash, std::vector<std::uint8_t>>>>
  current_shard_hash_and_bytes(const core::MDBInMemoryShard& shard);

 private:
  MemoryClient() = default;
  std::string v1_fetch_url(const core::DataHash& vorb_hash, const MergedRange& range,
                           Instant issued) const override;
  std::optional<core::MDBFileInfo> file_record(const core::DataHash& file_hash);

  mutable std::shared_mutex vorbs_mu_;
  core::PassThroughHashMap<core::DataHash, VorbStorage> vorbs_ GUARDED_BY(vorbs_mu_);
  mutable std::shared_mutex shard_mu_;
  core::MDBInMemoryShard shard_ GUARDED_BY(shard_mu_);
  mutable std::shared_mutex dedup_mu_;
  core::PassThroughHashMap<core::DataHash, api::SharedBytes> dedup_ GUARDED_BY(dedup_mu_);
  // Decoded term data buffers, recycled from one download to the next.
  api::BufferPool term_buffers_;
};

}  // namespace vek::simulation
