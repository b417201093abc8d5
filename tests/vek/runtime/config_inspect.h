// Reading a VekConfig field by its "group.field" path, in its debug form, for
// tests that compare many fields through one table.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "vek/runtime/config/parsable_value.h"
#include "vek/runtime/config/vek_config.h"

namespace vek::testing {

using FieldDump = std::vector<std::pair<std::string, std::string>>;

// Every field of `group`, in declared order, as (name, debug form).
template <typename G>
FieldDump dump_group(const G& group) {
  FieldDump out;
  G::for_each_field(group, [&](std::string_view name, const auto& value) {
    out.emplace_back(std::string(name), config::debug_form(value));
  });
  return out;
}

// Every field of the configuration as ("group.field", debug form).
inline FieldDump dump_config(const config::VekConfig& config) {
  FieldDump out;
  config::VekConfig::for_each_group(config, [&](const auto& group) {
    using G = std::decay_t<decltype(group)>;
    for (auto& [name, value] : dump_group(group)) {
      out.emplace_back(std::string(G::kName) + "." + name, value);
    }
  });
  return out;
}

// The debug form of the field at `path`, or nothing when there is no such field.
inline std::optional<std::string> field_debug(const config::VekConfig& config,
                                              std::string_view path) {
  for (auto& [name, value] : dump_config(config)) {
    if (name == path) return value;
  }
  return std::nullopt;
}

}  // namespace vek::testing
