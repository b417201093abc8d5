// The "deduplication" group of the Vek configuration. Deduplication while files are uploaded.
//
// Fields in declared order, which is also the order in which the environment is read;
// each answers to "VO_VEK_DEDUPLICATION_" + its name in upper case (and the aliases of
// env_names.h). Plain data: written while the configuration is built, read-only after.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/result.h"
#include "vek/runtime/config/config_error.h"
#include "vek/runtime/env.h"

namespace vek::config::groups::deduplication {

struct ConfigValueGroup {
  static constexpr std::string_view kName = "deduplication";

  // Ranges the streaming fragmentation estimator considers.
  size_t nranges_in_streaming_fragmentation_estimator = 128;
  // Hysteresis factor applied to the minimum chunks per range.
  float min_n_chunks_per_range_hysteresis_factor = 0.5f;
  // Minimum number of chunks per deduplicated range.
  float min_n_chunks_per_range = 8.0f;
  // Whether global deduplication queries go to the CAS service.
  bool global_dedup_query_enabled = true;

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
    visit("nranges_in_streaming_fragmentation_estimator",
          g.nranges_in_streaming_fragmentation_estimator);
    visit("min_n_chunks_per_range_hysteresis_factor", g.min_n_chunks_per_range_hysteresis_factor);
    visit("min_n_chunks_per_range", g.min_n_chunks_per_range);
    visit("global_dedup_query_enabled", g.global_dedup_query_enabled);
  }
};

}  // namespace vek::config::groups::deduplication
