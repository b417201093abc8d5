/*
 * Keeps a text within a list of choices by comparing lower-cased forms and storing the lower-cased
 * one, so equality between two values can be a plain string comparison.
 */
#include "vek/runtime/config/config_enum.h"

#include <fmt/format.h>

#include "urn/unicode.h"
#include "vek/runtime/logging.h"

namespace vek::config {

ConfigEnum::ConfigEnum(std::span<const std::string_view> choices, std::string_view value)
    : choices_(choices), value_(urn::unicode::to_lower(value)) {}

common::Result<void, std::string> ConfigEnum::try_set(std::string_view text) {
  std::string lower = urn::unicode::to_lower(text);
  for (std::string_view choice : choices_) {
    // Choices are lowered too, so a list entry "Auto" matches "AUTO", and "auto" is stored.
    if (urn::unicode::to_lower(choice) == lower) {
      value_ = std::move(lower);
      return {};
    }
  }
  return common::err(
      fmt::format("\"{}\" is not a valid value. Valid values are: {}", text, choices_debug()));
}

std::string ConfigEnum::choices_debug() const {
  std::string out = "[";
  for (size_t i = 0; i < choices_.size(); ++i) {
    if (i > 0) out += ", ";
    out += runtime::logging::quoted(choices_[i]);
  }
  return out + "]";
}

}  // namespace vek::config
