// The shard caches kept in a Vek context's VekCommon, shared by everything built from it.
#include "vek/core/shard_file_caches.h"

#include "vek/runtime/context/vek_common.h"
#include "vek/runtime/context/vek_context.h"

namespace vek::core {

std::shared_ptr<ShardFileCache> get_shard_file_cache(runtime::VekCommon& common) {
  return common.cache_get_or_create<std::shared_ptr<ShardFileCache>>(
      kShardFileCacheName, [] { return new_shard_file_cache(); });
}

std::shared_ptr<ShardFileManagerCache> get_sfm_cache(runtime::VekCommon& common) {
  return common.cache_get_or_create<std::shared_ptr<ShardFileManagerCache>>(
      kShardFileManagerCacheName, [] { return std::make_shared<ShardFileManagerCache>(); });
}

CoreResult<std::shared_ptr<ShardFileManager>> ShardFileManager::new_in_session_directory(
    const runtime::VekContext& context, const std::filesystem::path& directory, bool refresh) {
  // A context put together by hand without its shared resources gets a cache of its own.
  auto cache = context.common ? get_shard_file_cache(*context.common) : new_shard_file_cache();
  return new_in_session_directory(
      std::move(cache), context.config->shard.chunk_index_table_max_size, directory, refresh);
}

}  // namespace vek::core
