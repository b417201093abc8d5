/*
 * Holds the parts of the configuration value kinds that need no template: parsing and debug text
 * for single kinds, the log lines that the parse_config_value template emits, and the ConfigEnum
 * overloads. Parsers answer an empty optional on bad text, which lets the caller keep its current
 * value. ConfigEnum takes its own route because its choices belong to the value, so new text is
 * tried on an existing value instead of being parsed from nothing.
 */
#include "vek/runtime/config/parsable_value.h"

#include <cctype>

#include "vek/runtime/config/number_text.h"
#include "vek/runtime/config/white_space.h"
#include "vek/runtime/logging.h"

namespace vek::config {

using runtime::logging::Level;
using runtime::logging::log;

std::optional<bool> parse_bool_value(std::string_view text) {
  // Whole words are compared, so blanks and letter case must go first: " Yes " becomes "yes" and
  // reads as true, while "2" or an empty text gives no value.
  std::string word(trim_white_space(text));
  // The cast to unsigned char is required, as tolower is undefined for negative char values other
  // than EOF.
  for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (word == "1" || word == "y" || word == "yes" || word == "true" || word == "on") return true;
  if (word == "0" || word == "n" || word == "no" || word == "false" || word == "off") return false;
  return std::nullopt;
}

std::optional<uint64_t> ParsableConfigValue<uint64_t>::parse(std::string_view text,
                                                             const runtime::Env&) {
  return parse_u64(text);
}

std::optional<uint32_t> ParsableConfigValue<uint32_t>::parse(std::string_view text,
                                                             const runtime::Env&) {
  return parse_u32(text);
}

std::optional<float> ParsableConfigValue<float>::parse(std::string_view text, const runtime::Env&) {
  auto value = parse_f32(text);
  // The reason for the failure is dropped here; callers learn only that the text did not parse.
  if (!value) return std::nullopt;
  return *value;
}

std::string ParsableConfigValue<float>::debug(float value) { return float_debug(value); }

std::optional<double> ParsableConfigValue<double>::parse(std::string_view text,
                                                         const runtime::Env&) {
  auto value = parse_f64(text);
  if (!value) return std::nullopt;
  return *value;
}

std::string ParsableConfigValue<double>::debug(double value) { return float_debug(value); }

std::string ParsableConfigValue<std::string>::debug(const std::string& value) {
  return runtime::logging::quoted(value);
}

std::optional<ByteSize> ParsableConfigValue<ByteSize>::parse(std::string_view text,
                                                             const runtime::Env&) {
  auto value = ByteSize::from_str(text);
  if (!value) return std::nullopt;
  return *value;
}

std::string ParsableConfigValue<ConfigEnum>::debug(const ConfigEnum& value) {
  return runtime::logging::quoted(value.value());
}

namespace detail {

void log_default(std::string_view name, const std::string& debug) {
  log(Level::kDebug, "Config: " + std::string(name) + " = " + debug + " (default)");
}

void log_user_set(std::string_view name, const std::string& debug) {
  log(Level::kInfo, "Config: " + std::string(name) + " = " + debug + " (user set)");
}

// `debug` describes the value that is kept, not the refused text, so the two lines show both what
// was given and what is in force.
void log_parse_error(std::string_view text, std::string_view name, const std::string& debug) {
  log(Level::kWarn, "Configuration value " + std::string(text) + " for " + std::string(name) +
                        " cannot be parsed into correct type; reverting to default.");
  log(Level::kInfo,
      "Config: " + std::string(name) + " = " + debug + " (default due to parse error)");
}

}  // namespace detail

// Being a non-template, this overload wins over the template for a ConfigEnum argument when both
// match equally well. The template would not compile for it, since ParsableConfigValue<ConfigEnum>
// has no parse.
ConfigEnum parse_config_value(std::string_view name, const std::optional<std::string>& text,
                              ConfigEnum current, const runtime::Env&) {
  // Only missing text takes this path; an empty string counts as given and goes to try_set.
  if (!text) {
    detail::log_default(name, debug_form(current));
    return current;
  }
  // Works on a copy so that `current` is still there for the messages and the fallback when
  // try_set refuses the text.
  ConfigEnum updated = current;
  if (updated.try_set(*text)) {
    detail::log_user_set(name, debug_form(updated));
    return updated;
  }
  log(Level::kWarn, "Configuration value \"" + *text + "\" for " + std::string(name) +
                        " is not valid. Valid values are: " + current.choices_debug() +
                        ". Reverting to default \"" + current.value() + "\".");
  log(Level::kInfo, "Config: " + std::string(name) + " = " + debug_form(current) +
                        " (default due to invalid value)");
  return current;
}

bool try_update_in_place(ConfigEnum& value, std::string_view text, const runtime::Env&) {
  // No copy is made here, so keeping `value` unchanged on refused text rests on try_set.
  return value.try_set(text).ok();
}

}  // namespace vek::config
