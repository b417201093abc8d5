/*
 * Builds a configuration in layers, each overwriting the one before: group defaults,
 * high-performance values, environment variables, and finally the normalization of the
 * reconstruction group. A single field can later be set by path, which finds its group through the
 * same group walk that the environment step uses. Configurations are taken and returned by value,
 * so each step changes only its own object.
 */
#include "vek/runtime/config/vek_config.h"

#include <string>
#include <type_traits>

namespace vek::config {

VekConfig VekConfig::create(ConfigSources& sources) {
  VekConfig config{
      .data = groups::data::ConfigValueGroup::defaults(),
      .shard = groups::shard::ConfigValueGroup::defaults(),
      .deduplication = groups::deduplication::ConfigValueGroup::defaults(),
      .chunk_cache = groups::chunk_cache::ConfigValueGroup::defaults(),
      .client = groups::client::ConfigValueGroup::defaults(),
      .log = groups::log::ConfigValueGroup::defaults(),
      .reconstruction = groups::reconstruction::ConfigValueGroup::defaults(sources),
      .vorb = groups::vorb::ConfigValueGroup::defaults(),
      .session = groups::session::ConfigValueGroup::defaults(),
      .telemetry = groups::telemetry::ConfigValueGroup::defaults(),
      .system_monitor = groups::system_monitor::ConfigValueGroup::defaults(),
  };
  // This must come before the environment step, so that a variable set by the user still beats
  // these values.
  if (sources.high_performance()) {
    config.data.max_concurrent_file_ingestion = 100;
    auto& client = config.client;
    client.ac_max_upload_concurrency = 124;
    client.ac_min_upload_concurrency = 4;
    client.ac_initial_upload_concurrency = 16;
    client.ac_max_download_concurrency = 124;
    client.ac_min_download_concurrency = 4;
    client.ac_initial_download_concurrency = 16;
    auto& reconstruction = config.reconstruction;
    reconstruction.min_reconstruction_fetch_size = ByteSize::constant("1gb");
    reconstruction.max_reconstruction_fetch_size = ByteSize::constant("16gb");
    // The download buffer size, per-file size and limit come from one triple, so values from the
    // two sources are never mixed.
    const BufferTriple& buffers = sources.memory_derived_defaults_enabled()
                                      ? sources.derived_defaults().high_performance
                                      : kFixedHighPerformanceBuffers;
    reconstruction.download_buffer_size = buffers.buffer_size;
    reconstruction.download_buffer_perfile_size = buffers.perfile_size;
    reconstruction.download_buffer_limit = buffers.limit;
  }
  config = with_env_overrides(std::move(config), sources.env());
  // Normalization follows the environment step so that it works on the values the variables have
  // left.
  config.reconstruction.normalize();
  return config;
}

VekConfig VekConfig::with_env_overrides(VekConfig config, const runtime::Env& env) {
  for_each_group(config, [&](auto& group) { group.apply_env_overrides(env); });
  // The opt-out is applied after the telemetry group's own variables, so it wins over whatever
  // they set. It can only switch telemetry off.
  if (telemetry_opted_out(env)) config.telemetry.enabled = false;
  return config;
}

common::Result<std::pair<std::string_view, std::string_view>, ConfigError> VekConfig::split_path(
    std::string_view path) {
  // Only the first dot splits: "a.b.c" gives ("a", "b.c"), and "a." gives an empty field. Both
  // views point into the caller's text and live no longer than it does.
  size_t dot = path.find('.');
  if (dot == std::string_view::npos) return common::err(ConfigError::invalid_path(path));
  return std::pair(path.substr(0, dot), path.substr(dot + 1));
}

common::Result<VekConfig, ConfigError> VekConfig::with_config(VekConfig config,
                                                              std::string_view path,
                                                              std::string_view value,
                                                              const runtime::Env& env) {
  auto split = split_path(path);
  if (!split) return common::err(split.error());
  const std::string_view group = split->first;
  const std::string_view field = split->second;
  // The result starts as the unknown-group error, and a matching group replaces it with its own
  // outcome. If no name matches, this error is what the caller gets.
  common::Result<void, ConfigError> updated = common::err(ConfigError::unknown_group(group));
  for_each_group(config, [&](auto& candidate) {
    // decltype yields a reference type here, which has to be decayed before its static kName can
    // be named.
    if (std::decay_t<decltype(candidate)>::kName == group) {
      updated = candidate.update_field(field, value, env);
    }
  });
  if (!updated) return common::err(updated.error());
  return config;
}

common::Result<VekConfig, ConfigError> VekConfig::with_config(VekConfig config,
                                                              std::string_view path, uint64_t value,
                                                              const runtime::Env& env) {
  // Going through decimal text gives numbers the same parsing and checks as text values. The
  // temporary string lives until the call returns.
  return with_config(std::move(config), path, std::to_string(value), env);
}

}  // namespace vek::config
