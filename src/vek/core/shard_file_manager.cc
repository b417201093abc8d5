/*
 * Opens a shard directory and feeds its shards into an in-memory index from truncated chunk hashes
 * to shard locations. A refresh loads the directory, filters out shards already known, and passes
 * the rest to register_shards. Registration holds one mutex from start to finish and takes the
 * bookkeeper lock only for short steps, so lookups can run while files are being read. The lock
 * order is register_mu_ first, then bookkeeper_mu_.
 */
#include "vek/core/shard_file_manager.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <mutex>

#include "vek/core/log.h"
#include "vek/core/make_directories.h"
#include "vek/core/shard_constants.h"

namespace vek::core {

namespace fs = std::filesystem;

// The first collection and its key pair are added together, so collection_for finds index 0 for
// that key instead of creating a second collection.
ShardBookkeeper::ShardBookkeeper() {
  collections.emplace_back();
  collection_by_key.emplace_back(ChunkHashKey{}, 0);
}

// Searches linearly and appends a collection for a new key. Returned indexes stay valid because
// collections are never removed, but appending can move the vector, so references into it must be
// taken after this call. It changes the bookkeeper and therefore needs the exclusive lock.
std::size_t ShardBookkeeper::collection_for(const ChunkHashKey& key) {
  for (const auto& [k, index] : collection_by_key) {
    if (k == key) return index;
  }
  collections.emplace_back();
  collections.back().key = key;
  collection_by_key.emplace_back(key, collections.size() - 1);
  return collections.size() - 1;
}

ShardFileManager::ShardFileManager(fs::path dir, std::shared_ptr<ShardFileCache> cache,
                                   std::uint64_t chunk_index_limit)
    : shard_directory_(std::move(dir)),
      shard_file_cache_(std::move(cache)),
      chunk_index_limit_(chunk_index_limit),
      target_shard_size_(MDB_SHARD_TARGET_SIZE) {}

CoreResult<std::shared_ptr<ShardFileManager>> ShardFileManager::new_in_session_directory(
    std::shared_ptr<ShardFileCache> cache, std::uint64_t chunk_index_limit,
    const fs::path& directory, bool refresh) {
  auto abs = make_absolute(directory);
  if (!abs.ok()) return common::err(CoreError(std::move(abs).error()));
  std::error_code ec;
  auto status = fs::status(*abs, ec);
  if (ec || !fs::exists(status)) {
    if (auto made = make_directories(*abs, FolderAccess::kSharersOfParent); !made.ok()) {
      return common::err(CoreError(std::move(made).error()));
    }
  }
  // The constructor is private, so std::make_shared could not call it.
  std::shared_ptr<ShardFileManager> manager(
      new ShardFileManager(*abs, std::move(cache), chunk_index_limit));
  if (refresh) {
    if (auto r = manager->refresh_shard_dir(0, true); !r.ok()) {
      return common::err(std::move(r).error());
    }
  }
  return manager;
}

CoreResult<void> ShardFileManager::refresh_shard_dir(std::uint64_t size_limit,
                                                     bool delete_expired) {
  // The literal arguments skip unreadable shards and leave out expired ones.
  auto loaded = MDBShardFile::load_managed_directory(shard_directory_, true, false, delete_expired,
                                                     size_limit, *shard_file_cache_);
  if (!loaded.ok()) return common::err(std::move(loaded).error());
  std::vector<SharedShardFile> fresh;
  read_bookkeeper([&](const ShardBookkeeper& b) {
    for (auto& s : *loaded) {
      // This is only a first filter: another thread may register a shard once the read lock is
      // released, so register_shards checks again.
      if (!b.shard_lookup.contains(s->shard_hash)) fresh.push_back(s);
    }
    return 0;
  });
  return register_shards(fresh);
}

CoreResult<void> ShardFileManager::register_shards(const std::vector<SharedShardFile>& shards) {
  auto log = vek_logger();
  std::vector<SharedShardFile> sorted = shards;
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    return a->last_modified_time > b->last_modified_time;
  });

  // Held over the whole loop, so no other registration can add a shard between the lookup and the
  // insertion below, even though the bookkeeper lock is released in between.
  std::lock_guard order(register_mu_);
  for (const auto& shard : sorted) {
    bool known = read_bookkeeper(
        [&](const ShardBookkeeper& b) { return b.shard_lookup.contains(shard->shard_hash); });
    if (known) continue;

    // Read outside the bookkeeper lock; only header, footer and chunk index are read.
    CoreResult<std::vector<TruncatedChunkEntry>> hashes =
        [&]() -> CoreResult<std::vector<TruncatedChunkEntry>> {
      // The reader is local to this lambda, so it is gone before the bookkeeper is locked.
      auto reader = shard->get_reader();
      if (!reader.ok()) return common::err(std::move(reader).error());
      return MDBShardInfo::read_all_truncated_hashes(shard->shard, **reader);
    }();

    std::unique_lock lock(bookkeeper_mu_);
    log->debug("register_shards: Registering shard {} at {}.", shard->shard_hash.hex(),
               shard->path.string());
    const std::size_t ci = bookkeeper_.collection_for(shard->shard.metadata.chunk_hash_key);
    // The limit is tested once per shard and a shard is not cut short: with a limit of 1000 and
    // 990 chunks indexed, a shard adding 50 brings the count to 1040, and the next one is not
    // indexed.
    const bool index_chunks = bookkeeper_.indexed_chunk_count < chunk_index_limit_;
    auto& collection = bookkeeper_.collections[ci];
    collection.shard_list.push_back(shard);
    const std::size_t shard_index = collection.shard_list.size() - 1;
    if (!hashes.ok()) {
      log->warn("Error reading hashes from {}: {}. Skipping dedup lookup insert.",
                shard->path.string(), hashes.error().debug());
      continue;
    }
    if (index_chunks && shard_index < kMaxIndexedShard) {
      const std::size_t before = collection.chunk_lookup.size();
      for (const auto& t : *hashes) {
        // Narrowing to 16 bits would turn chunk 65536 into 0 and point at the wrong chunk.
        if (t.chunk_index >= kMaxIndexedChunk) continue;
        collection.chunk_lookup.insert_or_assign(
            t.truncated_hash,
            ChunkCacheElement(t.vorb_entry_index, static_cast<std::uint16_t>(t.chunk_index),
                              static_cast<std::uint16_t>(shard_index)));
      }
      // Counts only new keys, as a repeated hash overwrites its entry: a lookup of 10 entries
      // given 5 hashes, 2 of them present, grows to 13 and adds 3.
      bookkeeper_.indexed_chunk_count += collection.chunk_lookup.size() - before;
    } else if (index_chunks) {
      log->warn("Shard {} is shard {} of its collection; its chunks are not indexed.",
                shard->path.string(), shard_index);
    }
    // Recorded even when the chunks were not indexed because of a limit, so that a later refresh
    // does not list the shard again.
    bookkeeper_.shard_lookup.insert_or_assign(shard->shard_hash, std::pair(ci, shard_index));
  }
  if (!shards.empty()) log->debug("Registered {} new shards.", shards.size());
  return {};
}

}  // namespace vek::core
