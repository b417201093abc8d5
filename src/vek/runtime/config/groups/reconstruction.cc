/*
 * Builds the download settings from defaults, then changes them from the environment or by single
 * named fields through the shared group templates. Neither of those paths compares the two buffer
 * bounds, so normalize() has to run after the last change for the limit to cover the size.
 */
#include "vek/runtime/config/groups/reconstruction.h"

#include <string>

#include "vek/runtime/config/config_sources.h"
#include "vek/runtime/config/group_fields.h"
#include "vek/runtime/logging.h"

namespace vek::config::groups::reconstruction {

ConfigValueGroup ConfigValueGroup::defaults(ConfigSources& sources) {
  // Starts from the in-class initializers, which stay in force when memory-derived defaults are
  // disabled.
  ConfigValueGroup group;
  if (sources.memory_derived_defaults_enabled()) {
    group.download_buffer_size = sources.derived_defaults().normal.buffer_size;
  }
  if (sources.memory_derived_defaults_enabled()) {
    group.download_buffer_perfile_size = sources.derived_defaults().normal.perfile_size;
  }
  if (sources.memory_derived_defaults_enabled()) {
    group.download_buffer_limit = sources.derived_defaults().normal.limit;
  }
  return group;
}

void ConfigValueGroup::normalize() {
  if (download_buffer_limit >= download_buffer_size) return;
  // Logged before the assignment because the message quotes the old limit.
  runtime::logging::log(runtime::logging::Level::kWarn,
                        "download_buffer_limit (" + download_buffer_limit.fmt_si() +
                            ") is below download_buffer_size (" + download_buffer_size.fmt_si() +
                            "); raising the limit to match");
  // The size wins: a size of 10'000'000'000 with the default limit of 8'000'000'000 leaves both at
  // 10'000'000'000.
  download_buffer_limit = download_buffer_size;
}

void ConfigValueGroup::apply_env_overrides(const runtime::Env& env) {
  apply_group_env_overrides(*this, env);
}

common::Result<void, ConfigError> ConfigValueGroup::update_field(std::string_view field,
                                                                 std::string_view text,
                                                                 const runtime::Env& env) {
  return update_group_field(*this, field, text, env);
}

common::Result<void, ConfigError> ConfigValueGroup::update_field(std::string_view field,
                                                                 uint64_t value,
                                                                 const runtime::Env& env) {
  // Going through text gives numbers the same parsing and zero refusal as strings.
  return update_group_field(*this, field, std::to_string(value), env);
}

}  // namespace vek::config::groups::reconstruction
