// LocalClient: the CAS client interface served from one local directory, without a server.
//
// Under the base directory B: "vorbs/default.<vorb hash>" (one vorb object each, made read-only
// once written), "shards/<shard hash>.mdb", each with optional ".gctag" (collection marker,
// removed by an upload) and ".tagset" (tag set of the last upload) side files, and the dedup
// lookup database. Nothing is indexed in memory apart from the shard manager; whatever is
// uploaded stays on disk and is found by the next client built on B.
//
// Reconstruction answers carry synthetic fetch URLs: version 1 "<vorb file path>:<start>:<end
// exclusive>:<issue millis>", version 2 as in fetch_url.h. get_file_term_data reads them back,
// checks their age and reads the requested ranges straight from the vorb file.
//
// Shared through std::shared_ptr and safe for concurrent use; it takes no lock of its own (the
// database, its handle cache and the shard manager guard themselves). Files appear under their
// final names only whole. Dropping the client gives its database handle back to the cache.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vek/api/buffer_pool.h"
#include "vek/api/client.h"
#include "vek/core/shard_file_manager.h"
#include "vek/runtime/context/vek_context.h"
#include "vek/simulation/dedup_db.h"
#include "vek/simulation/reconstruction_ranges.h"
#include "vek/simulation/reference_instant.h"
#include "vek/simulation/simulated_client.h"
#include "vek/simulation/simulation_settings.h"
#include "vek/simulation/tag_set.h"

namespace vek::simulation {

namespace local_client {

struct V1FetchUrl {
  std::string path;
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // exclusive
  Instant issued;
};

// "<path>:<start>:<end>:<issue millis>"; the path may itself hold ":".
std::string generate_fetch_url(const std::filesystem::path& vorb_file, const MergedRange& range,
                               Instant issued);
// Splits at the last three ":"; the three numbers are decimal u64 (an optional "+"). Every
// failure is ClientError::InvalidArguments.
api::ClientResult<V1FetchUrl> parse_fetch_url(std::string_view text);

}  // namespace local_client

class LocalClient final : public SimulatedClient {
 public:
  // Builds the client on the base directory `path` (created when missing), opening or creating
  // the dedup database and loading the shards already there. Only the context's configuration
  // is used. Sessions keep the default settings.
  static api::ClientResult<std::shared_ptr<LocalClient>> create(
      const std::filesystem::path& path, const runtime::VekContext& context,
      const SimulationSettings& settings = {});
  ~LocalClient() override;
  LocalClient(const LocalClient&) = delete;
  LocalClient& operator=(const LocalClient&) = delete;

  // api::Client, the slots this client answers its own way, in slot order.
  api::ClientResult<std::optional<std::pair<core::MDBFileInfo, std::optional<core::DataHash>>>>
  get_file_reconstruction_info(const core::DataHash& file_hash) override;
  // Two attempts: an expired URL is refreshed once through the provider. The expected length
  // is not checked.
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
  // vorb_footer without the runtime: the same read.
  api::ClientResult<core::VorbObject> vorb_footer_sync(const core::DataHash& vorb_hash);

  static std::filesystem::path gctag_shard_path(const std::filesystem::path& dir,
                                                const core::DataHash& shard_hash);
  static std::filesystem::path tag_set_shard_path(const std::filesystem::path& dir,
                                                  const core::DataHash& shard_hash);
  // The tag set as compact JSON, replacing the file as a whole.
  static api::ClientResult<void> write_tag_set_file(const std::filesystem::path& path,
                                                    const TagSet& tags);

  const std::filesystem::path& base_dir() const { return base_dir_; }
  const std::filesystem::path& vorb_dir() const { return vorb_dir_; }
  const std::filesystem::path& shard_dir() const { return shard_dir_; }
  const std::shared_ptr<core::ShardFileManager>& shard_manager() const { return shard_manager_; }
  const std::filesystem::path& db_path() const { return db_path_; }
  std::filesystem::path vorb_path(const core::DataHash& vorb_hash) const;

 private:
  LocalClient() = default;
  api::ClientResult<core::VorbObject> read_footer(const core::DataHash& vorb_hash,
                                                  std::string_view missing_message,
                                                  std::size_t buffer_size);
  std::string v1_fetch_url(const core::DataHash& vorb_hash, const MergedRange& range,
                           Instant issued) const override;

  std::filesystem::path base_dir_;
  std::filesystem::path db_path_;
  std::filesystem::path vorb_dir_;
  std::filesystem::path shard_dir_;
  std::shared_ptr<core::ShardFileManager> shard_manager_;
  std::shared_ptr<DedupDb> db_;
  // Fetched and decoded term data buffers, recycled from one download to the next.
  api::BufferPool term_buffers_;
};

}  // namespace vek::simulation
