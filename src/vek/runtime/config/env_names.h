// The environment variables behind configuration fields.
//
// A field's primary variable is "VO_VEK_" + group + "_" + field in upper case
// (group chunk_cache, field size_bytes: "VO_VEK_CHUNK_CACHE_SIZE_BYTES"). Some
// fields also answer to older names: the alias table pairs a primary with an
// alias, and its rows are tried in order when the primary is unset. A variable
// whose value is not valid UTF-8 counts as unset.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vek/runtime/env.h"

namespace vek::config {

struct EnvAlias {
  std::string_view primary;
  std::string_view alias;
};

inline constexpr std::array<EnvAlias, 21> kEnvAliases = {{
    {"VO_VEK_CLIENT_UPLOAD_REPORTING_BLOCK_SIZE", "VO_VEK_UPLOAD_REPORTING_BLOCK_SIZE"},
    {"VO_VEK_DATA_MIN_SPACING_BETWEEN_GLOBAL_DEDUP_QUERIES",
     "VO_VEK_MIN_SPACING_BETWEEN_GLOBAL_DEDUP_QUERIES"},
    {"VO_VEK_DATA_LOCAL_CAS_SCHEME", "VO_VEK_LOCAL_CAS_SCHEME"},
    // No field has this primary, so its alias is never read.
    {"VO_VEK_DATA_CURRENT_VERSION", "VO_VEK_CURRENT_VERSION"},
    {"VO_VEK_DATA_MAX_CONCURRENT_FILE_INGESTION", "VO_VEK_MAX_CONCURRENT_FILE_INGESTION"},
    {"VO_VEK_DATA_INGESTION_BLOCK_SIZE", "VO_VEK_INGESTION_BLOCK_SIZE"},
    {"VO_VEK_DATA_PROGRESS_UPDATE_INTERVAL", "VO_VEK_PROGRESS_UPDATE_INTERVAL"},
    {"VO_VEK_DATA_PROGRESS_UPDATE_SPEED_SAMPLING_WINDOW",
     "VO_VEK_PROGRESS_UPDATE_SPEED_SAMPLING_WINDOW"},
    {"VO_VEK_DATA_SESSION_VORB_METADATA_FLUSH_INTERVAL",
     "VO_VEK_SESSION_VORB_METADATA_FLUSH_INTERVAL"},
    {"VO_VEK_DATA_SESSION_VORB_METADATA_FLUSH_MAX_COUNT",
     "VO_VEK_SESSION_VORB_METADATA_FLUSH_MAX_COUNT"},
    {"VO_VEK_SHARD_CACHE_SIZE_LIMIT", "VO_VEK_MDB_SHARD_CACHE_SIZE_LIMIT"},
    {"VO_VEK_SHARD_CHUNK_INDEX_TABLE_MAX_SIZE", "VO_VEK_MDB_SHARD_CHUNK_INDEX_TABLE_MAX_SIZE"},
    {"VO_VEK_SHARD_CHUNK_INDEX_TABLE_MAX_SIZE", "VO_VEK_CHUNK_INDEX_TABLE_MAX_SIZE"},
    {"VO_VEK_VORB_COMPRESSION_SCHEME_RETEST_INTERVAL",
     "VO_VEK_DATA_VORB_COMPRESSION_SCHEME_RETEST_INTERVAL"},
    {"VO_VEK_VORB_COMPRESSION_POLICY", "VO_VEK_DATA_VORB_COMPRESSION_POLICY"},
    {"VO_VEK_CLIENT_AC_INITIAL_UPLOAD_CONCURRENCY", "VO_VEK_FIXED_UPLOAD_CONCURRENCY"},
    {"VO_VEK_CLIENT_AC_MIN_UPLOAD_CONCURRENCY", "VO_VEK_FIXED_UPLOAD_CONCURRENCY"},
    {"VO_VEK_CLIENT_AC_MAX_UPLOAD_CONCURRENCY", "VO_VEK_FIXED_UPLOAD_CONCURRENCY"},
    {"VO_VEK_CLIENT_AC_INITIAL_DOWNLOAD_CONCURRENCY", "VO_VEK_FIXED_DOWNLOAD_CONCURRENCY"},
    {"VO_VEK_CLIENT_AC_MIN_DOWNLOAD_CONCURRENCY", "VO_VEK_FIXED_DOWNLOAD_CONCURRENCY"},
    {"VO_VEK_CLIENT_AC_MAX_DOWNLOAD_CONCURRENCY", "VO_VEK_FIXED_DOWNLOAD_CONCURRENCY"},
}};

std::string primary_variable(std::string_view group, std::string_view field);

// The primary variable of the field, then its aliases in table order.
std::vector<std::string> field_variables(std::string_view group, std::string_view field);

// The text of the first of field_variables that is set (even empty), or nothing.
std::optional<std::string> field_env_text(const runtime::Env& env, std::string_view group,
                                          std::string_view field);

}  // namespace vek::config
