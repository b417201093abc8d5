// The "data" group of the Vek configuration. Session-level settings of the Vek data layer:
// local-directory endpoints, staging, progress reporting, file concurrency and the upload side.
//
// Fields in declared order, which is also the order in which the environment is read;
// each answers to "VO_VEK_DATA_" + its name in upper case (and the aliases of
// env_names.h). Plain data: written while the configuration is built, read-only after.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"
#include "vek/runtime/config/byte_size.h"
#include "vek/runtime/config/config_error.h"
#include "vek/runtime/config/duration.h"
#include "vek/runtime/env.h"

namespace vek::config::groups::data {

// The CAS endpoint used when a session names none: a service on this machine.
inline constexpr std::string_view kDefaultCasEndpoint = "http://localhost:8080";

struct ConfigValueGroup {
  static constexpr std::string_view kName = "data";

  // Upload side: spacing of global deduplication queries.
  size_t min_spacing_between_global_dedup_queries = 256;
  // A CAS endpoint starting with this prefix names a local directory.
  std::string local_cas_scheme = "local://";
  // Upload side: files ingested at once (100 in high-performance mode); never 0.
  size_t max_concurrent_file_ingestion = 8;
  // Files downloaded at once; never 0.
  size_t max_concurrent_file_downloads = 8;
  // Upload side: block size of ingestion.
  ByteSize ingestion_block_size = ByteSize::constant("8mb");
  // Interval of progress updates.
  Duration progress_update_interval = Duration::from_millis(200);
  // Time window of the transfer-speed estimate.
  Duration progress_update_speed_sampling_window = Duration::from_secs(10);
  // Least number of observations of the speed estimate.
  uint32_t progress_update_speed_min_observations = 4;
  // Upload side: interval of vorb metadata flushes.
  Duration session_vorb_metadata_flush_interval = Duration::from_secs(20);
  // Upload side: vorbs per metadata flush at most.
  size_t session_vorb_metadata_flush_max_count = 64;
  // Default CAS endpoint.
  std::string default_cas_endpoint = std::string(kDefaultCasEndpoint);
  // Progress aggregation switch.
  bool aggregate_progress = true;
  // Default prefix.
  std::string default_prefix = "default";
  // Name of the staging directory inside each endpoint's cache directory.
  std::string staging_subdir = "staging";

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

  // The file concurrencies: with none allowed a transfer would wait for ever,
  // so a zero is refused like a text that does not parse.
  static bool refuses_zero(std::string_view field) {
    return field == "max_concurrent_file_ingestion" || field == "max_concurrent_file_downloads";
  }

  template <typename Group, typename Visit>
  static void for_each_field(Group& g, Visit&& visit) {
    visit("min_spacing_between_global_dedup_queries", g.min_spacing_between_global_dedup_queries);
    visit("local_cas_scheme", g.local_cas_scheme);
    visit("max_concurrent_file_ingestion", g.max_concurrent_file_ingestion);
    visit("max_concurrent_file_downloads", g.max_concurrent_file_downloads);
    visit("ingestion_block_size", g.ingestion_block_size);
    visit("progress_update_interval", g.progress_update_interval);
    visit("progress_update_speed_sampling_window", g.progress_update_speed_sampling_window);
    visit("progress_update_speed_min_observations", g.progress_update_speed_min_observations);
    visit("session_vorb_metadata_flush_interval", g.session_vorb_metadata_flush_interval);
    visit("session_vorb_metadata_flush_max_count", g.session_vorb_metadata_flush_max_count);
    visit("default_cas_endpoint", g.default_cas_endpoint);
    visit("aggregate_progress", g.aggregate_progress);
    visit("default_prefix", g.default_prefix);
    visit("staging_subdir", g.staging_subdir);
  }
};

}  // namespace vek::config::groups::data
