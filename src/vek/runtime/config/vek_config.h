// VekConfig: the whole configuration of the Vek client, eleven groups.
//
// create() assembles it: every group's defaults, the high-performance values
// when the flag is on, each group's environment variables in member order (a
// variable overrides default and high-performance value alike; one that does not
// parse keeps the value with a warning, and never fails the assembly), the
// telemetry opt-out, and the reconstruction group's normalization. A program may
// then set single fields by "group.field" path with with_config(); nothing is
// normalized again. After that the configuration is shared read-only.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "common/result.h"
#include "vek/runtime/config/config_error.h"
#include "vek/runtime/config/config_sources.h"
#include "vek/runtime/config/groups/chunk_cache.h"
#include "vek/runtime/config/groups/client.h"
#include "vek/runtime/config/groups/data.h"
#include "vek/runtime/config/groups/deduplication.h"
#include "vek/runtime/config/groups/log.h"
#include "vek/runtime/config/groups/reconstruction.h"
#include "vek/runtime/config/groups/session.h"
#include "vek/runtime/config/groups/shard.h"
#include "vek/runtime/config/groups/system_monitor.h"
#include "vek/runtime/config/groups/telemetry.h"
#include "vek/runtime/config/groups/vorb.h"
#include "vek/runtime/env.h"

namespace vek::config {

struct VekConfig {
  groups::data::ConfigValueGroup data;
  groups::shard::ConfigValueGroup shard;
  groups::deduplication::ConfigValueGroup deduplication;
  groups::chunk_cache::ConfigValueGroup chunk_cache;
  groups::client::ConfigValueGroup client;
  groups::log::ConfigValueGroup log;
  groups::reconstruction::ConfigValueGroup reconstruction;
  groups::vorb::ConfigValueGroup vorb;
  groups::session::ConfigValueGroup session;
  groups::telemetry::ConfigValueGroup telemetry;
  groups::system_monitor::ConfigValueGroup system_monitor;

  // Assembles a configuration; never fails. The group variables are read from
  // sources.env() at every call.
  static VekConfig create(ConfigSources& sources = ConfigSources::process());

  // Every group's environment reading in member order, then the telemetry opt-out.
  static VekConfig with_env_overrides(VekConfig config, const runtime::Env& env);

  // ("group", "field") from "group.field": the field is everything after the
  // first "."; a path without "." fails with InvalidPath.
  static common::Result<std::pair<std::string_view, std::string_view>, ConfigError> split_path(
      std::string_view path);

  // Sets one field by path from a text, or from a number given as its decimal
  // text. Fails with InvalidPath, UnknownGroup (exact, case-sensitive group
  // names), UnknownField or InvalidValue; on failure the configuration is gone.
  static common::Result<VekConfig, ConfigError> with_config(
      VekConfig config, std::string_view path, std::string_view value,
      const runtime::Env& env = runtime::Env::process());
  static common::Result<VekConfig, ConfigError> with_config(
      VekConfig config, std::string_view path, uint64_t value,
      const runtime::Env& env = runtime::Env::process());

  // Calls visit(group) for each member in order; Config is VekConfig or const VekConfig.
  template <typename Config, typename Visit>
  static void for_each_group(Config& config, Visit&& visit) {
    visit(config.data);
    visit(config.shard);
    visit(config.deduplication);
    visit(config.chunk_cache);
    visit(config.client);
    visit(config.log);
    visit(config.reconstruction);
    visit(config.vorb);
    visit(config.session);
    visit(config.telemetry);
    visit(config.system_monitor);
  }
};

}  // namespace vek::config
