// Constants of shards and shard files.
#pragma once

#include <chrono>
#include <cstdint>

namespace vek::core {

// Grace period between a shard's expiry and the deletion of its file.
inline constexpr std::chrono::seconds MDB_SHARD_EXPIRATION_BUFFER{604800};
// A chunk whose hash word 3 is a multiple of this is eligible for global deduplication.
inline constexpr std::uint64_t MDB_SHARD_GLOBAL_DEDUP_CHUNK_MODULUS = 1024;
// The shard size a shard file manager aims for.
inline constexpr std::uint64_t MDB_SHARD_TARGET_SIZE = 64ull << 20;

}  // namespace vek::core
