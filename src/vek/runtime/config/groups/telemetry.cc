/*
 * Hands the telemetry group itself to the shared helpers of group_fields.h, for reading the
 * environment and for changing one field by name. Both update_field overloads meet in the same
 * text path: a number is first written as decimal text, so 32 is handled as "32".
 */
#include "vek/runtime/config/groups/telemetry.h"

#include <string>

#include "vek/runtime/config/group_fields.h"

namespace vek::config::groups::telemetry {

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
  return update_group_field(*this, field, std::to_string(value), env);
}

}  // namespace vek::config::groups::telemetry
