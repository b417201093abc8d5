/*
 * Builds errors through one factory per kind and words them on demand. The factories share one
 * private constructor, which fixes what the two text slots mean: the first holds the offending
 * name, the second a refused value and is otherwise empty.
 */
#include "vek/runtime/config/config_error.h"

namespace vek::config {

ConfigError ConfigError::unknown_field(std::string_view field) {
  return ConfigError(Kind::kUnknownField, field, {});
}

ConfigError ConfigError::unknown_group(std::string_view group) {
  return ConfigError(Kind::kUnknownGroup, group, {});
}

ConfigError ConfigError::invalid_path(std::string_view path) {
  return ConfigError(Kind::kInvalidPath, path, {});
}

ConfigError ConfigError::invalid_value(std::string_view field, std::string_view value) {
  return ConfigError(Kind::kInvalidValue, field, value);
}

std::string ConfigError::to_string() const {
  switch (kind_) {
    case Kind::kUnknownField:
      return "Unknown config field: '" + name_ + "'";
    case Kind::kUnknownGroup:
      return "Unknown config group: '" + name_ + "'";
    case Kind::kInvalidPath:
      return "Invalid config path '" + name_ + "': expected 'group.field' format";
    case Kind::kInvalidValue:
      return "Failed to parse value '" + value_ + "' for field '" + name_ + "'";
  }
  // Reached only if kind_ holds none of the four enumerators, since each case returns.
  return {};
}

}  // namespace vek::config
