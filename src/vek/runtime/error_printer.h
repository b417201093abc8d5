// Logging a failed result or a missing value together with the calling code's
// source location, passing the value on unchanged.
//
// An error is logged at error level with the fields `message` ("{message},
// error: {error's debug form}") and `caller` ("file:line" of the code that called
// log_error); a missing value at info level with `message` and `caller`. The
// error's debug form is its debug() when it has one, else its to_string().
#pragma once

#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "common/result.h"

namespace vek::error_printer {

// The file path of `location`, a colon and its line in decimal.
std::string get_caller(const std::source_location& location);

namespace detail {
void log_error_event(std::string_view message, const std::string& error_debug,
                     const std::source_location& location);
void log_none_event(std::string_view message, const std::source_location& location);

template <typename E>
std::string error_debug(const E& error) {
  if constexpr (requires { error.debug(); }) {
    return error.debug();
  } else if constexpr (requires { error.to_string(); }) {
    return error.to_string();
  } else {
    return std::string(error);
  }
}
}  // namespace detail

template <typename T, typename E>
common::Result<T, E> log_error(common::Result<T, E> result, std::string_view message,
                               std::source_location location = std::source_location::current()) {
  if (!result.ok()) detail::log_error_event(message, detail::error_debug(result.error()), location);
  return result;
}

template <typename T>
std::optional<T> info_none(std::optional<T> value, std::string_view message,
                           std::source_location location = std::source_location::current()) {
  if (!value) detail::log_none_event(message, location);
  return value;
}

}  // namespace vek::error_printer
