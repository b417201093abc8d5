// ShardFileManager: owns a shard directory, registers its shard files and indexes their chunk
// hashes (truncated to 64 bits) in a ShardBookkeeper, grouped by the shards' chunk hash keys.
//
// Registration only adds: collections, shards and chunk keys are never removed. Shards are
// registered one at a time, newest first, so that with a full index the most recent shards are
// the ones indexed. Chunk hashes are read from a file without holding the bookkeeper lock.
// Thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "common/thread_annotations.h"
#include "vek/core/core_error.h"
#include "vek/core/shard_file.h"
#include "vek/core/shard_in_memory.h"

namespace vek::runtime {
struct VekContext;
}  // namespace vek::runtime

namespace vek::core {

// A chunk location packed into 8 bytes: vorb entry index (bits 0-31), chunk index (32-47),
// shard index in the collection (48-63).
class ChunkCacheElement {
 public:
  ChunkCacheElement(std::uint32_t vorb_entry_index, std::uint16_t chunk_index,
                    std::uint16_t shard_index)
      : v_(std::uint64_t{vorb_entry_index} | (std::uint64_t{chunk_index} << 32) |
           (std::uint64_t{shard_index} << 48)) {}
  std::uint32_t vorb_entry_index() const { return static_cast<std::uint32_t>(v_); }
  std::uint16_t chunk_index() const { return static_cast<std::uint16_t>(v_ >> 32); }
  std::uint16_t shard_index() const { return static_cast<std::uint16_t>(v_ >> 48); }
  std::uint64_t as_u64() const { return v_; }
  bool operator==(const ChunkCacheElement&) const = default;

 private:
  std::uint64_t v_;
};
static_assert(sizeof(ChunkCacheElement) == 8);

using ChunkHashKey = std::array<std::uint8_t, 32>;

struct KeyedShardCollection {
  ChunkHashKey key{};
  std::vector<SharedShardFile> shard_list;  // in registration order
  PassThroughHashMap<std::uint64_t, ChunkCacheElement> chunk_lookup;
};

struct ShardBookkeeper {
  std::vector<KeyedShardCollection> collections;  // collection 0: the all-zero key
  std::vector<std::pair<ChunkHashKey, std::size_t>> collection_by_key;
  PassThroughHashMap<DataHash, std::pair<std::size_t, std::size_t>> shard_lookup;
  std::uint64_t indexed_chunk_count = 0;

  ShardBookkeeper();
  std::size_t collection_for(const ChunkHashKey& key);
};

class ShardFileManager {
 public:
  // Chunk indexes from here on do not fit a ChunkCacheElement and are not indexed.
  static constexpr std::uint32_t kMaxIndexedChunk = 1u << 16;
  // Shards from this index on in one collection cannot be named by a ChunkCacheElement: they
  // are kept in the list but their chunks are not indexed.
  static constexpr std::size_t kMaxIndexedShard = 1u << 16;

  // Makes the directory absolute, creates it when its metadata cannot be read, and with
  // `refresh` registers the shards in it (expired ones deleted).
  static CoreResult<std::shared_ptr<ShardFileManager>> new_in_session_directory(
      std::shared_ptr<ShardFileCache> cache, std::uint64_t chunk_index_limit,
      const std::filesystem::path& directory, bool refresh);
  // The same with the context's shard file cache (get_shard_file_cache) and its chunk index
  // limit (shard.chunk_index_table_max_size). Defined with the context's caches.
  static CoreResult<std::shared_ptr<ShardFileManager>> new_in_session_directory(
      const runtime::VekContext& context, const std::filesystem::path& directory, bool refresh);

  // Loads the directory (skipping broken files, leaving expired ones out) and registers the
  // shards not registered yet.
  CoreResult<void> refresh_shard_dir(std::uint64_t size_limit, bool delete_expired);
  CoreResult<void> register_shards(const std::vector<SharedShardFile>& shards);

  // Runs f on the bookkeeper under its read lock.
  template <typename F>
  auto read_bookkeeper(F&& f) const {
    std::shared_lock lock(bookkeeper_mu_);
    return f(static_cast<const ShardBookkeeper&>(bookkeeper_));
  }
  template <typename F>
  auto with_in_memory_shard(F&& f) {
    std::unique_lock lock(in_memory_mu_);
    return f(in_memory_shard_);
  }

  const std::filesystem::path& shard_directory() const { return shard_directory_; }
  const std::shared_ptr<ShardFileCache>& shard_file_cache() const { return shard_file_cache_; }
  std::uint64_t chunk_index_limit() const { return chunk_index_limit_; }
  std::uint64_t target_shard_size() const { return target_shard_size_; }

 private:
  ShardFileManager(std::filesystem::path dir, std::shared_ptr<ShardFileCache> cache,
                   std::uint64_t chunk_index_limit);

  const std::filesystem::path shard_directory_;
  const std::shared_ptr<ShardFileCache> shard_file_cache_;
  const std::uint64_t chunk_index_limit_;
  const std::uint64_t target_shard_size_;
  // Taken by one registration at a time, so that shards are added in order.
  std::mutex register_mu_;
  mutable std::shared_mutex bookkeeper_mu_;
  ShardBookkeeper bookkeeper_ GUARDED_BY(bookkeeper_mu_);
  std::shared_mutex in_memory_mu_;
  MDBInMemoryShard in_memory_shard_ GUARDED_BY(in_memory_mu_);
};

}  // namespace vek::core
