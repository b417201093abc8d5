// The operations every configuration group shares, written once over a
// group's field list.
//
// A group type G provides `static constexpr std::string_view kName` and
// `template <typename G2, typename Visit> static void for_each_field(G2& g, Visit&& visit)`
// calling visit(name, member) for each field in declared order. Include this
// only from the group's .cc file.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "vek/runtime/config/config_error.h"
#include "vek/runtime/config/env_names.h"
#include "vek/runtime/config/parsable_value.h"

namespace vek::config {

// Reads each field's variables in declared order and takes what parses.
template <typename G>
void apply_group_env_overrides(G& group, const runtime::Env& env) {
  G::for_each_field(group, [&](std::string_view field, auto& value) {
    value = parse_config_value(field, field_env_text(env, G::kName, field), value, env);
  });
}

// Sets the field named exactly `field` from `text`; an unknown name or a text
// that does not parse changes nothing.
template <typename G>
common::Result<void, ConfigError> update_group_field(G& group, std::string_view field,
                                                     std::string_view text,
                                                     const runtime::Env& env) {
  bool found = false;
  bool parsed = false;
  G::for_each_field(group, [&](std::string_view name, auto& value) {
    if (found || name != field) return;
    found = true;
    parsed = try_update_in_place(value, text, env);
  });
  if (!found) return common::err(ConfigError::unknown_field(field));
  if (!parsed) return common::err(ConfigError::invalid_value(field, text));
  return {};
}

}  // namespace vek::config
