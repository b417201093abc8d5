// The "telemetry" group of the Vek configuration. Transfer telemetry: on or off, heartbeat
// timing, request timeout, final flush and requests in flight.
//
// Fields in declared order, which is also the order in which the environment is read;
// each answers to "VO_VEK_TELEMETRY_" + its name in upper case (and the aliases of
// env_names.h). Plain data: written while the configuration is built, read-only after.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/result.h"
#include "vek/runtime/config/config_error.h"
#include "vek/runtime/config/duration.h"
#include "vek/runtime/env.h"

namespace vek::config::groups::telemetry {

struct ConfigValueGroup {
  static constexpr std::string_view kName = "telemetry";

  // Telemetry is created only when true; forced off by a telemetry opt-out at assembly.
  bool enabled = true;
  // Delay before the first heartbeat.
  Duration heartbeat_after = Duration::from_secs(300);
  // Interval between later heartbeats.
  Duration heartbeat_interval = Duration::from_secs(300);
  // Timeout of one telemetry request.
  Duration request_timeout = Duration::from_secs(5);
  // How long the final flush may wait.
  Duration final_flush_timeout = Duration::from_secs(2);
  // Telemetry requests in flight at most.
  size_t max_in_flight = 32;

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
    visit("enabled", g.enabled);
    visit("heartbeat_after", g.heartbeat_after);
    visit("heartbeat_interval", g.heartbeat_interval);
    visit("request_timeout", g.request_timeout);
    visit("final_flush_timeout", g.final_flush_timeout);
    visit("max_in_flight", g.max_in_flight);
  }
};

}  // namespace vek::config::groups::telemetry
