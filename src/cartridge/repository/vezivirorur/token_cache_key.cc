/*
 * Maps a token to a short one-way key part; equal tokens give equal parts.
 */
#include "cartridge/repository/vezivirorur/token_cache_key.h"

#include "common/sha256.h"

namespace cartridge {

std::string token_cache_key(const std::optional<std::string>& token) {
  if (!token || token->empty()) return "anon";
  return "t" + common::sha256_hex(*token).substr(0, 16);
}

}  // namespace cartridge
