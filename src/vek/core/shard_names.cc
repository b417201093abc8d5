/*
 * Builds and parses shard file names and turns clock times into whole Unix seconds. The name check
 * and the parser share one compiled pattern, so they accept the same names, and both timestamp
 * helpers go through unix_seconds and its clamp at zero.
 */
#include "vek/core/shard_names.h"

#include <re2/re2.h>

#include "common/fatal.h"

namespace vek::core {

const re2::RE2& MERKLE_DB_FILE_PATTERN() {
  // Initialised once, even with concurrent first calls, and never deleted, so the reference stays
  // valid during static destruction as well.
  static const re2::RE2* pattern = [] {
    auto* re = new re2::RE2(R"(^(?P<hash>[0-9a-fA-F]{64})\.mdb$)");
    if (!re->ok()) common::fatal("shard file name pattern does not compile");
    return re;
  }();
  return *pattern;
}

std::string shard_file_name(const DataHash& shard_hash) { return shard_hash.hex() + ".mdb"; }

namespace {

// The last component as UTF-8 text, or empty text when there is none.
std::string last_component(const std::filesystem::path& path) {
  // A path ending in a separator has an empty file name: no last component.
  return path.filename().string();
}

std::optional<DataHash> match_name(const std::string& name) {
  std::string hex;
  if (!re2::RE2::FullMatch(name, MERKLE_DB_FILE_PATTERN(), &hex)) return std::nullopt;
  auto h = DataHash::from_hex(hex);
  if (!h.ok()) return std::nullopt;
  return *h;
}

}  // namespace

bool is_shard_file_name(std::string_view name) {
  // The whole name has to match, so a shard name with a further suffix such as ".tmp" is refused.
  return re2::RE2::FullMatch(name, MERKLE_DB_FILE_PATTERN());
}

std::optional<DataHash> parse_shard_filename(const std::filesystem::path& path) {
  std::string name = last_component(path);
  if (name.empty()) return std::nullopt;
  return match_name(name);
}

std::uint64_t unix_seconds(std::chrono::system_clock::time_point t) {
  // The cast drops fractions toward zero: 1.9 s becomes 1 and -0.5 s becomes 0. Anything still
  // negative is raised to 0, since converting it to unsigned would give a huge time.
  auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::uint64_t current_timestamp() { return unix_seconds(std::chrono::system_clock::now()); }

std::uint64_t shard_expiry_time(std::chrono::seconds from_now) {
  return unix_seconds(std::chrono::system_clock::now() + from_now);
}

}  // namespace vek::core
