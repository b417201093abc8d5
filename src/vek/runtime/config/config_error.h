// ConfigError: why a configuration field could not be set by name.
#pragma once

#include <string>
#include <string_view>

namespace vek::config {

class ConfigError {
 public:
  enum class Kind { kUnknownField, kUnknownGroup, kInvalidPath, kInvalidValue };

  static ConfigError unknown_field(std::string_view field);
  static ConfigError unknown_group(std::string_view group);
  static ConfigError invalid_path(std::string_view path);
  static ConfigError invalid_value(std::string_view field, std::string_view value);

  Kind kind() const { return kind_; }
  // The field, group or path the error names.
  const std::string& name() const { return name_; }
  // The refused value text (kInvalidValue only).
  const std::string& value() const { return value_; }

  // "Unknown config field: '{}'", "Unknown config group: '{}'",
  // "Invalid config path '{}': expected 'group.field' format",
  // "Failed to parse value '{value}' for field '{field}'".
  std::string to_string() const;

  bool operator==(const ConfigError&) const = default;

 private:
  ConfigError(Kind kind, std::string_view name, std::string_view value)
      : kind_(kind), name_(name), value_(value) {}

  Kind kind_;
  std::string name_;
  std::string value_;
};

}  // namespace vek::config
