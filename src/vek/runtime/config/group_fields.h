// The operations every configuration group shares, written once over a
// group's field list.
//
// A group type G provides `static constexpr std::string_view kName` and
// `template <typename G2, typename Visit> static void for_each_field(G2& g, Visit&& visit)`
// calling visit(name, member) for each field in declared order. A group whose
// fields include capacities that a zero would leave waiting for ever also
// provides `static bool refuses_zero(std::string_view field)`: for those
// fields a text that reads as zero counts as a text that does not parse.
// Include this only from the group's .cc file.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/result.h"
#include "vek/runtime/config/config_error.h"
#include "vek/runtime/config/env_names.h"
#include "vek/runtime/config/parsable_value.h"

namespace vek::config {

namespace detail {

// The kinds whose value can be zero.
template <typename T>
inline constexpr bool kCountable = std::is_same_v<T, uint64_t> || std::is_same_v<T, uint32_t> ||
                                   std::is_same_v<T, ByteSize> || std::is_same_v<T, Duration>;

template <typename T>
bool is_zero(const T& value) {
  if constexpr (std::is_same_v<T, ByteSize>) {
    return value.bytes() == 0;
  } else if constexpr (std::is_same_v<T, Duration>) {
    return value == Duration{};
  } else if constexpr (kCountable<T>) {
    return value == 0;
  } else {
    return false;
  }
}

template <typename G>
bool refuses_zero(std::string_view field) {
  if constexpr (requires { G::refuses_zero(field); }) {
    return G::refuses_zero(field);
  } else {
    return false;
  }
}

}  // namespace detail

// Reads each field's variables in declared order and takes what parses.
template <typename G>
void apply_group_env_overrides(G& group, const runtime::Env& env) {
  G::for_each_field(group, [&](std::string_view field, auto& value) {
    std::optional<std::string> text = field_env_text(env, G::kName, field);
    using T = std::remove_cvref_t<decltype(value)>;
    if constexpr (detail::kCountable<T>) {
      if (text && detail::refuses_zero<G>(field)) {
        if (std::optional<T> parsed = parse_user_value<T>(*text, env);
            parsed && detail::is_zero(*parsed)) {
          detail::log_parse_error(*text, field, debug_form(value));
          return;
        }
      }
    }
    value = parse_config_value(field, text, value, env);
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
    auto candidate = value;
    parsed = try_update_in_place(candidate, text, env) &&
             !(detail::refuses_zero<G>(name) && detail::is_zero(candidate));
    if (parsed) value = std::move(candidate);
  });
  if (!found) return common::err(ConfigError::unknown_field(field));
  if (!parsed) return common::err(ConfigError::invalid_value(field, text));
  return {};
}

}  // namespace vek::config
