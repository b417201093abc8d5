// The "vorb" group of the Vek configuration. How chunks are compressed into vorbs.
//
// Fields in declared order, which is also the order in which the environment is read;
// each answers to "VO_VEK_VORB_" + its name in upper case (and the aliases of
// env_names.h). Plain data: written while the configuration is built, read-only after.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/result.h"
#include "vek/runtime/config/byte_size.h"
#include "vek/runtime/config/config_enum.h"
#include "vek/runtime/config/config_error.h"
#include "vek/runtime/env.h"

namespace vek::config::groups::vorb {

inline constexpr std::array<std::string_view, 5> kCompressionPolicyChoices = {"", "auto", "none",
                                                                              "lz4", "bg4-lz4"};

struct ConfigValueGroup {
  static constexpr std::string_view kName = "vorb";

  // After how many chunks an automatic compression choice is tested again.
  size_t compression_scheme_retest_interval = 32;
  // Compression of chunks written into vorbs: automatic, none, LZ4, or byte grouping by 4 then
  // LZ4; "" also reads.
  ConfigEnum compression_policy = ConfigEnum(kCompressionPolicyChoices, "auto");
  // Byte limit of a vorb in simulation runs.
  std::optional<ByteSize> simulation_max_bytes;
  // Chunk-count limit of a vorb in simulation runs.
  std::optional<size_t> simulation_max_chunks;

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
    visit("compression_scheme_retest_interval", g.compression_scheme_retest_interval);
    visit("compression_policy", g.compression_policy);
    visit("simulation_max_bytes", g.simulation_max_bytes);
    visit("simulation_max_chunks", g.simulation_max_chunks);
  }
};

}  // namespace vek::config::groups::vorb
