// The "reconstruction" group of the Vek configuration. How a file is downloaded from its
// reconstruction terms: prefetch block sizes, the shared download byte budget, the completion-
// rate estimate and the vectored writer.
//
// Fields in declared order, which is also the order in which the environment is read;
// each answers to "VO_VEK_RECONSTRUCTION_" + its name in upper case (and the aliases of
// env_names.h). Plain data: written while the configuration is built, read-only after.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/result.h"
#include "vek/runtime/config/byte_size.h"
#include "vek/runtime/config/config_error.h"
#include "vek/runtime/config/duration.h"
#include "vek/runtime/env.h"

namespace vek::config {
class ConfigSources;
}  // namespace vek::config

namespace vek::config::groups::reconstruction {

struct ConfigValueGroup {
  static constexpr std::string_view kName = "reconstruction";

  // Smallest prefetch block (1gb in high-performance mode).
  ByteSize min_reconstruction_fetch_size = ByteSize::constant("256mb");
  // Largest prefetch block (16gb in high-performance mode).
  ByteSize max_reconstruction_fetch_size = ByteSize::constant("8gb");
  // Starting and smallest size of the shared download byte budget.
  ByteSize download_buffer_size = ByteSize(2'000'000'000);
  // Per-file share of the download buffer; never 0.
  ByteSize download_buffer_perfile_size = ByteSize(512'000'000);
  // Largest size of the download byte budget; not below the size after normalize(); never 0.
  ByteSize download_buffer_limit = ByteSize(8'000'000'000);
  // Half-life of the block completion-rate estimate.
  double completion_rate_estimator_half_life = 4.0;
  // Time in which a prefetched block should complete.
  Duration target_block_completion_time = Duration::from_secs(900);
  // Lower bound of the prefetch target.
  ByteSize min_prefetch_buffer = ByteSize::constant("1gb");
  // The per-file writer hands several buffers to one write call.
  bool use_vectored_write = true;

  // The defaults; the three buffer sizes are memory-derived (the normal triple)
  // when memory-derived defaults are enabled, asked once per field.
  static ConfigValueGroup defaults(ConfigSources& sources);

  // Raises download_buffer_limit to download_buffer_size when it is below it,
  // with a warning naming both.
  void normalize();

  // Reads each field's variable; a text that does not parse keeps the value, with a warning.
  void apply_env_overrides(const runtime::Env& env);

  // Sets the field named exactly `field` from `text`; fails with UnknownField or
  // InvalidValue and then changes nothing.
  common::Result<void, ConfigError> update_field(std::string_view field, std::string_view text,
                                                 const runtime::Env& env = runtime::Env::process());
  // The number as its decimal text.
  common::Result<void, ConfigError> update_field(std::string_view field, uint64_t value,
                                                 const runtime::Env& env = runtime::Env::process());

  // The budget of a download is at least min(limit, per-file share): a zero in
  // either could leave it at nothing, every term waiting for a byte permit that
  // never comes, so a zero is refused like a text that does not parse.
  static bool refuses_zero(std::string_view field) {
    return field == "download_buffer_perfile_size" || field == "download_buffer_limit";
  }

  template <typename Group, typename Visit>
  static void for_each_field(Group& g, Visit&& visit) {
    visit("min_reconstruction_fetch_size", g.min_reconstruction_fetch_size);
    visit("max_reconstruction_fetch_size", g.max_reconstruction_fetch_size);
    visit("download_buffer_size", g.download_buffer_size);
    visit("download_buffer_perfile_size", g.download_buffer_perfile_size);
    visit("download_buffer_limit", g.download_buffer_limit);
    visit("completion_rate_estimator_half_life", g.completion_rate_estimator_half_life);
    visit("target_block_completion_time", g.target_block_completion_time);
    visit("min_prefetch_buffer", g.min_prefetch_buffer);
    visit("use_vectored_write", g.use_vectored_write);
  }
};

}  // namespace vek::config::groups::reconstruction
