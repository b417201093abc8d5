// ConfigEnum: a text restricted to a fixed list of choices.
//
// The choices belong to the field's definition and never change; the value is
// always one of them, stored lower-cased (full Unicode lower-casing). Matching
// ignores letter case. The choice list must outlive the value (a static list).
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "common/result.h"

namespace vek::config {

class ConfigEnum {
 public:
  // `value` must be one of `choices`; it is stored lower-cased.
  ConfigEnum(std::span<const std::string_view> choices, std::string_view value);

  const std::string& value() const { return value_; }
  std::span<const std::string_view> choices() const { return choices_; }

  // Sets the value to the lower-cased text when it equals a lower-cased choice;
  // otherwise leaves it and fails with
  // "\"{text}\" is not a valid value. Valid values are: [\"a\", \"b\"]".
  common::Result<void, std::string> try_set(std::string_view text);

  // The choices as a bracketed, comma-separated list of quoted texts.
  std::string choices_debug() const;

  bool operator==(const ConfigEnum& other) const { return value_ == other.value_; }

 private:
  std::span<const std::string_view> choices_;
  std::string value_;
};

}  // namespace vek::config
