// The token part of cache keys.
#pragma once

#include <optional>
#include <string>

namespace cartridge {

// "anon" without a token or with an empty one; otherwise "t" and the first 16
// lowercase hexadecimal digits of the SHA-256 of the token's bytes (17
// characters). The token itself never appears in a key.
std::string token_cache_key(const std::optional<std::string>& token);

}  // namespace cartridge
