// The "client" group of the Vek configuration. The Vek client's conversation with the CAS
// service: retries, connections and timeouts, adaptive concurrency, an optional Unix-domain
// socket, route versions and multi-range fetching. The group checks no ranges; its readers do.
//
// Fields in declared order, which is also the order in which the environment is read;
// each answers to "VO_VEK_CLIENT_" + its name in upper case (and the aliases of
// env_names.h). Plain data: written while the configuration is built, read-only after.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "vek/runtime/config/byte_size.h"
#include "vek/runtime/config/config_error.h"
#include "vek/runtime/config/duration.h"
#include "vek/runtime/env.h"

namespace vek::config::groups::client {

struct ConfigValueGroup {
  static constexpr std::string_view kName = "client";

  // Retries after the first attempt of one CAS call.
  size_t retry_max_attempts = 5;
  // Base of the exponential back-off.
  Duration retry_base_delay = Duration::from_secs(3);
  // Cap of each single back-off delay (not of the whole call).
  Duration retry_max_duration = Duration::from_secs(360);
  // How long an idle pooled connection is kept.
  Duration idle_connection_timeout = Duration::from_secs(60);
  // Idle connections kept per host.
  size_t max_idle_connections = 16;
  // Connect timeout of the CAS HTTP clients.
  Duration connect_timeout = Duration::from_secs(60);
  // Read timeout of the CAS HTTP clients.
  Duration read_timeout = Duration::from_secs(300);
  // Slice size in bytes in which an upload body is streamed, one progress report per slice.
  size_t upload_reporting_block_size = 524'288;
  // Read by no component: the limits below decide.
  bool enable_adaptive_concurrency = true;
  // Least time in milliseconds between two adjustments of one controller.
  uint64_t ac_min_adjustment_window_ms = 500;
  // Bytes a controller must observe before it adjusts.
  ByteSize ac_min_bytes_required_for_adjustment = ByteSize::constant("20mb");
  // Transmissions a controller must count before it adjusts.
  uint64_t ac_num_transmissions_required_for_adjustment = 1;
  // Half-life in samples of the RTT predictor and the transfer-size averages.
  double ac_latency_rtt_half_life = 64.0;
  // Half-life in samples of the success-ratio average.
  double ac_success_tracking_half_life = 8.0;
  // Concurrency rises only if the predicted RTT at the raised level is below this.
  Duration ac_target_rtt = Duration::from_secs(60);
  // A transfer taking this long or longer is unhealthy.
  Duration ac_max_healthy_rtt = Duration::from_secs(90);
  // A transfer succeeds only below this quantile of the predicted RTT.
  double ac_rtt_success_max_quantile = 0.95;
  // Success ratio above which concurrency may rise.
  double ac_healthy_success_ratio_threshold = 0.8;
  // Success ratio below which concurrency falls.
  double ac_unhealthy_success_ratio_threshold = 0.5;
  // Upper clamp of the reference transfer size.
  ByteSize ac_max_reference_transmission_size = ByteSize::constant("64mb");
  // Lower clamp of the reference transfer size.
  ByteSize ac_min_reference_transmission_size = ByteSize::constant("1mb");
  // Least time in milliseconds between two status lines of one controller.
  uint64_t ac_logging_interval_ms = 10'000;
  // Upper limit of an upload controller (124 in high-performance mode).
  size_t ac_max_upload_concurrency = 64;
  // Lower limit of an upload controller (4 in high-performance mode).
  size_t ac_min_upload_concurrency = 1;
  // Starting concurrency of an upload controller (16 in high-performance mode).
  size_t ac_initial_upload_concurrency = 2;
  // Upper limit of a download controller (124 in high-performance mode).
  size_t ac_max_download_concurrency = 64;
  // Lower limit of a download controller (4 in high-performance mode).
  size_t ac_min_download_concurrency = 1;
  // Starting concurrency of a download controller (16 in high-performance mode).
  size_t ac_initial_download_concurrency = 4;
  // Unix-domain socket the CAS HTTP clients connect through when their builder is given none.
  std::optional<std::string> unix_socket_path;
  // Version of the reconstruction query route; none: 2, falling back to 1.
  std::optional<uint32_t> reconstruction_api_version;
  // Version of the shard upload route; none: 2, falling back to 1.
  std::optional<uint32_t> shard_api_version;
  // Lets one term-data request carry several byte ranges of one vorb.
  bool enable_multirange_fetching = false;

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
    visit("retry_max_attempts", g.retry_max_attempts);
    visit("retry_base_delay", g.retry_base_delay);
    visit("retry_max_duration", g.retry_max_duration);
    visit("idle_connection_timeout", g.idle_connection_timeout);
    visit("max_idle_connections", g.max_idle_connections);
    visit("connect_timeout", g.connect_timeout);
    visit("read_timeout", g.read_timeout);
    visit("upload_reporting_block_size", g.upload_reporting_block_size);
    visit("enable_adaptive_concurrency", g.enable_adaptive_concurrency);
    visit("ac_min_adjustment_window_ms", g.ac_min_adjustment_window_ms);
    visit("ac_min_bytes_required_for_adjustment", g.ac_min_bytes_required_for_adjustment);
    visit("ac_num_transmissions_required_for_adjustment",
          g.ac_num_transmissions_required_for_adjustment);
    visit("ac_latency_rtt_half_life", g.ac_latency_rtt_half_life);
    visit("ac_success_tracking_half_life", g.ac_success_tracking_half_life);
    visit("ac_target_rtt", g.ac_target_rtt);
    visit("ac_max_healthy_rtt", g.ac_max_healthy_rtt);
    visit("ac_rtt_success_max_quantile", g.ac_rtt_success_max_quantile);
    visit("ac_healthy_success_ratio_threshold", g.ac_healthy_success_ratio_threshold);
    visit("ac_unhealthy_success_ratio_threshold", g.ac_unhealthy_success_ratio_threshold);
    visit("ac_max_reference_transmission_size", g.ac_max_reference_transmission_size);
    visit("ac_min_reference_transmission_size", g.ac_min_reference_transmission_size);
    visit("ac_logging_interval_ms", g.ac_logging_interval_ms);
    visit("ac_max_upload_concurrency", g.ac_max_upload_concurrency);
    visit("ac_min_upload_concurrency", g.ac_min_upload_concurrency);
    visit("ac_initial_upload_concurrency", g.ac_initial_upload_concurrency);
    visit("ac_max_download_concurrency", g.ac_max_download_concurrency);
    visit("ac_min_download_concurrency", g.ac_min_download_concurrency);
    visit("ac_initial_download_concurrency", g.ac_initial_download_concurrency);
    visit("unix_socket_path", g.unix_socket_path);
    visit("reconstruction_api_version", g.reconstruction_api_version);
    visit("shard_api_version", g.shard_api_version);
    visit("enable_multirange_fetching", g.enable_multirange_fetching);
  }
};

}  // namespace vek::config::groups::client
