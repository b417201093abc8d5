// Logging a failed result or a missing value together with the calling code's
// source location, passing the value on unchanged.
//
// An error is logged at error level with the fields `message` ("{message},
// error: {error's debug form}") and `caller` ("file:line" of the code that called
// log_error); a missing value at info level with `message` and `caller`. The
// error's debug form is its debug() when it has one, else its to_string().
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace vek::error_printer {

// Where a call was made. SourceLocation is not usable with every
// compiler this tree builds with (clang 14 over libstdc++ 12), so the call site
// comes from the builtins that g++ and clang share.
class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          unsigned line = __builtin_LINE()) {
    return SourceLocation(file, line);
  }
  constexpr const char* file_name() const { return file_; }
  constexpr unsigned line() const { return line_; }

 private:
  constexpr SourceLocation(const char* file, unsigned line) : file_(file), line_(line) {}
  const char* file_;
  unsigned line_;
};

// The file path of `location`, a colon and its line in decimal.
std::string get_caller(const SourceLocation& location);

namespace detail {
void log_error_event(std::string_view message, const std::string& error_debug,
                     const SourceLocation& location);
void log_none_event(std::string_view message, const SourceLocation& location);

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
                               SourceLocation location = SourceLocation::current()) {
  if (!result.ok()) detail::log_error_event(message, detail::error_debug(result.error()), location);
  return result;
}

template <typename T>
std::optional<T> info_none(std::optional<T> value, std::string_view message,
                           SourceLocation location = SourceLocation::current()) {
  if (!value) detail::log_none_event(message, location);
  return value;
}

}  // namespace vek::error_printer
