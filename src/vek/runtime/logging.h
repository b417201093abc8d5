// Log events of the Vek subsystems.
//
// Events go to the process's default spdlog logger: whoever runs the process
// decides sinks and levels; nothing here sets them up. An event is either a
// plain message or a list of named fields, written as `name=value` pairs with
// each value in its quoted debug form. Thread-safe.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace vek::runtime::logging {

enum class Level { kDebug, kInfo, kWarn, kError };

struct Field {
  std::string_view name;
  std::string_view value;
};

void log(Level level, std::string_view message);

// One structured event: `name="value" name="value"`.
void log_event(Level level, std::initializer_list<Field> fields);

// The debug form of a text: in double quotes, with \" \\ \n \r \t \0 escaped,
// other control characters as \u{XX} and bytes that are not UTF-8 as \xNN.
std::string quoted(std::string_view text);

}  // namespace vek::runtime::logging
