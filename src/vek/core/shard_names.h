// Shard file names ("<64 hex digits>.mdb", named by the shard's hash) and shard timestamps.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "vek/core/data_hash.h"

namespace re2 {
class RE2;
}

namespace vek::core {

// "^(?P<hash>[0-9a-fA-F]{64})\.mdb$", compiled once on first use.
const re2::RE2& MERKLE_DB_FILE_PATTERN();

std::string shard_file_name(const DataHash& shard_hash);
// Whether a file name (a last path component) matches the pattern.
bool is_shard_file_name(std::string_view name);
// The hash named by the path's last component, or nothing (either letter case is accepted).
std::optional<DataHash> parse_shard_filename(const std::filesystem::path& path);

// Whole seconds since the Unix epoch; 0 before it.
std::uint64_t current_timestamp();
std::uint64_t shard_expiry_time(std::chrono::seconds from_now);
std::uint64_t unix_seconds(std::chrono::system_clock::time_point t);

}  // namespace vek::core
