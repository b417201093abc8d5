/*
 * Builds each shared table on its accessor's first call, once even when threads race there;
 * process_wide() calls all five accessors.
 */
#include "cartridge/repository/vo_cache/vo_caches.h"

namespace cartridge {

// Never destroyed: reads on other threads may still use them at exit.

TtlSingleFlight<VoModelInfo>& MODEL_INFO_CACHE() {
  static auto* cache = new TtlSingleFlight<VoModelInfo>(kRozCacheTtl);
  return *cache;
}

// A stored none is itself a hit: an absent file is not asked for again until its entry expires.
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

SingleFlight<RangeBytes>& RANGE_READS() {
  static auto* reads = new SingleFlight<RangeBytes>();
  return *reads;
}

// Order must follow the struct's fields: config_type and text_file share a type, so swapping them
// would still compile.
RozCaches RozCaches::process_wide() {
  return {&MODEL_INFO_CACHE(), &CONFIG_TYPE_CACHE(), &TEXT_FILE_CACHE(), &REMOTE_FILE_SIZE_CACHE(),
          &RANGE_READS()};
}

}  // namespace cartridge
