// ParsableConfigValue: how each kind of configuration value reads from text,
// prints in its debug form, and takes a value from the environment.
//
// Kinds: bool, uint64_t (also size_t), uint32_t, float, double, Duration,
// std::string, ByteSize, TemplatedPathBuf, ConfigEnum, and std::optional of
// std::string, uint32_t, uint64_t, ByteSize and TemplatedPathBuf.
//
// Text forms (parse_user_value):
//   bool        trimmed, ASCII letters lower-cased: 1 y yes true on | 0 n no false off
//   integers    decimal digits, optional leading "+", nothing else
//   floats      sign, digits, point, exponent; inf, infinity, nan; no blanks
//   Duration    see duration.h          ByteSize    see byte_size.h
//   std::string any text, unchanged     TemplatedPathBuf  any text, evaluated
//   optional    empty or blank text: no value; else the inner kind, untrimmed
// Debug forms: texts quoted, byte sizes in SI units, Some(…) / None.
//
// parse_config_value logs what it did through the process's logger:
//   debug "Config: {name} = {value:?} (default)"            (no text)
//   info  "Config: {name} = {value:?} (user set)"           (text parsed)
//   warn  "Configuration value {text} for {name} cannot be parsed into correct
//          type; reverting to default." then
//   info  "Config: {name} = {current:?} (default due to parse error)"
// and for ConfigEnum, instead of the last two:
//   warn  "Configuration value \"{text}\" for {name} is not valid. Valid values
//          are: {choices:?}. Reverting to default \"{current}\"." then
//   info  "Config: {name} = {current:?} (default due to invalid value)"
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "vek/runtime/config/byte_size.h"
#include "vek/runtime/config/config_enum.h"
#include "vek/runtime/config/duration.h"
#include "vek/runtime/config/templated_path.h"
#include "vek/runtime/config/white_space.h"
#include "vek/runtime/env.h"

namespace vek::config {

static_assert(std::is_same_v<size_t, uint64_t>, "usize fields are 64-bit here");

// The on/off word test shared by every switch: true, false, or no value.
std::optional<bool> parse_bool_value(std::string_view text);

template <typename T>
struct ParsableConfigValue;

template <>
struct ParsableConfigValue<bool> {
  static std::optional<bool> parse(std::string_view text, const runtime::Env&) {
    return parse_bool_value(text);
  }
  static std::string debug(bool value) { return value ? "true" : "false"; }
};

template <>
struct ParsableConfigValue<uint64_t> {
  static std::optional<uint64_t> parse(std::string_view text, const runtime::Env&);
  static std::string debug(uint64_t value) { return std::to_string(value); }
};

template <>
struct ParsableConfigValue<uint32_t> {
  static std::optional<uint32_t> parse(std::string_view text, const runtime::Env&);
  static std::string debug(uint32_t value) { return std::to_string(value); }
};

template <>
struct ParsableConfigValue<float> {
  static std::optional<float> parse(std::string_view text, const runtime::Env&);
  static std::string debug(float value);
};

template <>
struct ParsableConfigValue<double> {
  static std::optional<double> parse(std::string_view text, const runtime::Env&);
  static std::string debug(double value);
};

template <>
struct ParsableConfigValue<Duration> {
  static std::optional<Duration> parse(std::string_view text, const runtime::Env&) {
    return parse_duration(text);
  }
  static std::string debug(Duration value) { return duration_debug(value); }
};

template <>
struct ParsableConfigValue<std::string> {
  static std::optional<std::string> parse(std::string_view text, const runtime::Env&) {
    return std::string(text);
  }
  static std::string debug(const std::string& value);
};

template <>
struct ParsableConfigValue<ByteSize> {
  static std::optional<ByteSize> parse(std::string_view text, const runtime::Env&);
  static std::string debug(ByteSize value) { return value.fmt_si(); }
};

template <>
struct ParsableConfigValue<TemplatedPathBuf> {
  static std::optional<TemplatedPathBuf> parse(std::string_view text, const runtime::Env& env) {
    return TemplatedPathBuf(text, env);
  }
  static std::string debug(const TemplatedPathBuf& value) { return value.debug(); }
};

// Has no parse: its choices belong to the value being changed (try_set).
template <>
struct ParsableConfigValue<ConfigEnum> {
  static std::string debug(const ConfigEnum& value);
};

template <typename T>
struct ParsableConfigValue<std::optional<T>> {
  // Outer nothing: the text does not parse; inner nothing: no value.
  static std::optional<std::optional<T>> parse(std::string_view text, const runtime::Env& env) {
    if (is_blank(text)) return std::optional<T>();
    std::optional<T> inner = ParsableConfigValue<T>::parse(text, env);
    if (!inner) return std::nullopt;
    return inner;
  }
  static std::string debug(const std::optional<T>& value) {
    return value ? "Some(" + ParsableConfigValue<T>::debug(*value) + ")" : "None";
  }
};

namespace detail {
void log_default(std::string_view name, const std::string& debug);
void log_user_set(std::string_view name, const std::string& debug);
void log_parse_error(std::string_view text, std::string_view name, const std::string& debug);
}  // namespace detail

// The value of `text`, or nothing when it is not a valid form. Logs nothing.
template <typename T>
std::optional<T> parse_user_value(std::string_view text,
                                  const runtime::Env& env = runtime::Env::process()) {
  return ParsableConfigValue<T>::parse(text, env);
}

template <typename T>
std::string debug_form(const T& value) {
  return ParsableConfigValue<T>::debug(value);
}

// The value a field takes after the environment text (if any) has been read:
// the parsed text, or `current` when there is none or it does not parse.
template <typename T>
T parse_config_value(std::string_view name, const std::optional<std::string>& text, T current,
                     const runtime::Env& env = runtime::Env::process()) {
  if (!text) {
    detail::log_default(name, debug_form(current));
    return current;
  }
  if (std::optional<T> parsed = parse_user_value<T>(*text, env)) {
    detail::log_user_set(name, debug_form(*parsed));
    return std::move(*parsed);
  }
  detail::log_parse_error(*text, name, debug_form(current));
  return current;
}

ConfigEnum parse_config_value(std::string_view name, const std::optional<std::string>& text,
                              ConfigEnum current,
                              const runtime::Env& env = runtime::Env::process());

// Replaces `value` with the parsed text and answers true; leaves it and answers
// false when the text does not parse.
template <typename T>
bool try_update_in_place(T& value, std::string_view text,
                         const runtime::Env& env = runtime::Env::process()) {
  std::optional<T> parsed = parse_user_value<T>(text, env);
  if (!parsed) return false;
  value = std::move(*parsed);
  return true;
}

bool try_update_in_place(ConfigEnum& value, std::string_view text,
                         const runtime::Env& env = runtime::Env::process());

}  // namespace vek::config
