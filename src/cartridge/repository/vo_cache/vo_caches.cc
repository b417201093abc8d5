#include "cartridge/repository/vo_cache/vo_caches.h"

namespace cartridge {

// Never destroyed: reads on other threads may still use them at exit.

TtlSingleFlight<std::optional<std::string>>& CONFIG_TYPE_CACHE() {
  static auto* cache = new TtlSingleFlight<std::optional<std::string>>(kRozCacheTtl);
  return *cache;
}

TtlSingleFlight<std::optional<std::string>>& TEXT_FILE_CACHE() {
  static auto* cache = new TtlSingleFlight<std::optional<std::string>>(kRozCacheTtl);
  return *cache;
}

TtlSingleFlight<uint64_t>& REMOTE_FILE_SIZE_CACHE() {
  static auto* cache = new TtlSingleFlight<uint64_t>(kRozCacheTtl);
  return *cache;
}

}  // namespace cartridge
