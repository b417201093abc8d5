// The "session" group of the Vek configuration. The session directory.
//
// Fields in declared order, which is also the order in which the environment is read;
// each answers to "VO_VEK_SESSION_" + its name in upper case (and the aliases of
// env_names.h). Plain data: written while the configuration is built, read-only after.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"
#include "vek/runtime/config/config_error.h"
#include "vek/runtime/env.h"

namespace vek::config::groups::session {

struct ConfigValueGroup {
  static constexpr std::string_view kName = "session";

  // Name of the session's shard directory inside a CAS endpoint's cache directory.
  std::string dir_name = "shard-session";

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
    visit("dir_name", g.dir_name);
  }
};

}  // namespace vek::config::groups::session
