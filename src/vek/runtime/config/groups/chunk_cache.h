// The "chunk_cache" group of the Vek configuration. The local chunk cache.
//
// Fields in declared order, which is also the order in which the environment is read;
// each answers to "VO_VEK_CHUNK_CACHE_" + its name in upper case (and the aliases of
// env_names.h). Plain data: written while the configuration is built, read-only after.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/result.h"
#include "vek/runtime/config/config_error.h"
#include "vek/runtime/env.h"

namespace vek::config::groups::chunk_cache {

struct ConfigValueGroup {
  static constexpr std::string_view kName = "chunk_cache";

  // Size of the cache in bytes: a plain integer, not a byte-size text.
  uint64_t size_bytes = 10'000'000'000;

  static ConfigValueGroup defaults() { return ConfigValueGroup{}; }

  // Reads each field's variable; a text that does not parse keeps the value, with a warning.
  void apply_env_overrides(const runtime::Env& env);

  // Sets the field named exactly `field` from `text`; fails with UnknownField or
  // InvalidValue and then changes nothing.
  common::Result<void, ConfigError> update_field(std::string_view field, std::string_view text,
                                                 const runtime::Env& env = runtime::Env::process());
  // The number as its decimal text.
  common::Result<void, ConfigError> update_field(std::string_view field, uint64_t value,
                                                 const runtime::Env& env = runtime::Env::process());

  template <typename Group, typename Visit>
  static void for_each_field(Group& g, Visit&& visit) {
    visit("size_bytes", g.size_bytes);
  }
};

}  // namespace vek::config::groups::chunk_cache
