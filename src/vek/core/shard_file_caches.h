// The shard caches of a Vek context. Everything built from one context shares one shard file
// cache (absolute path to loaded shard file) and one map from directory to shard file manager;
// both live in the context's VekCommon, created on first use.
#pragma once

#include <filesystem>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "common/thread_annotations.h"
#include "vek/core/core_error.h"
#include "vek/core/shard_file.h"
#include "vek/core/shard_file_manager.h"

namespace vek::runtime {
class VekCommon;
}  // namespace vek::runtime

namespace vek::core {

inline constexpr const char* kShardFileCacheName = "mdb_shard_file_cache";
inline constexpr const char* kShardFileManagerCacheName = "mdb_shard_file_manager_cache";

// Directory path to shard file manager. Thread-safe through its lock.
struct ShardFileManagerCache {
  std::shared_mutex mu;
  std::unordered_map<std::string, std::shared_ptr<ShardFileManager>> managers GUARDED_BY(mu);
};

// The context's shard file cache, created empty on first use.
std::shared_ptr<ShardFileCache> get_shard_file_cache(runtime::VekCommon& common);
// The context's manager map, created empty on first use.
std::shared_ptr<ShardFileManagerCache> get_sfm_cache(runtime::VekCommon& common);

}  // namespace vek::core
