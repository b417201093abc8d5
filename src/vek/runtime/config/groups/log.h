// The "log" group of the Vek configuration. The Vek client's own log output. Read by no
// component: nothing sets up logging from it.
//
// Fields in declared order, which is also the order in which the environment is read;
// each answers to "VO_VEK_LOG_" + its name in upper case (and the aliases of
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

namespace vek::config::groups::log {

struct ConfigValueGroup {
  static constexpr std::string_view kName = "log";

  // Log destination.
  std::optional<std::string> dest;
  // Log format.
  std::optional<std::string> format;
  // Prefix of log file names.
  std::string prefix = "vek";
  // True turns the log directory clean-up off.
  bool dir_disable_cleanup = false;
  // Size bound of the log directory.
  ByteSize dir_max_size = ByteSize::constant("250mb");
  // Minimum age of a log file before it may be deleted.
  Duration dir_min_deletion_age = Duration::from_secs(86'400);
  // Maximum retention age of a log file.
  Duration dir_max_retention_age = Duration::from_secs(1'209'600);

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
    visit("dest", g.dest);
    visit("format", g.format);
    visit("prefix", g.prefix);
    visit("dir_disable_cleanup", g.dir_disable_cleanup);
    visit("dir_max_size", g.dir_max_size);
    visit("dir_min_deletion_age", g.dir_min_deletion_age);
    visit("dir_max_retention_age", g.dir_max_retention_age);
  }
};

}  // namespace vek::config::groups::log
