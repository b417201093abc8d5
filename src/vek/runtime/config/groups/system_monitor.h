// The "system_monitor" group of the Vek configuration. The optional resource monitor.
//
// Fields in declared order, which is also the order in which the environment is read;
// each answers to "VO_VEK_SYSTEM_MONITOR_" + its name in upper case (and the aliases of
// env_names.h). Plain data: written while the configuration is built, read-only after.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/result.h"
#include "vek/runtime/config/config_error.h"
#include "vek/runtime/config/duration.h"
#include "vek/runtime/config/templated_path.h"
#include "vek/runtime/env.h"

namespace vek::config::groups::system_monitor {

struct ConfigValueGroup {
  static constexpr std::string_view kName = "system_monitor";

  // True: the Vek runtime starts a system monitor.
  bool enabled = false;
  // Pause between two samples of the monitor.
  Duration sample_interval = Duration::from_secs(5);
  // File the monitor appends its reports to; none: reports go to the log. Evaluated once, when
  // set.
  std::optional<TemplatedPathBuf> log_path;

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
    visit("sample_interval", g.sample_interval);
    visit("log_path", g.log_path);
  }
};

}  // namespace vek::config::groups::system_monitor
