/*
 * Formats runtime events and passes them to spdlog's default logger. Structured events are first
 * joined into one line, each value going through the quoting routine, and then take the same path
 * as plain messages.
 */
#include "vek/runtime/logging.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/debug_text.h"
#include "urn/unicode.h"

namespace vek::runtime::logging {
namespace {

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::kDebug:
      return spdlog::level::debug;
    case Level::kInfo:
      return spdlog::level::info;
    case Level::kWarn:
      return spdlog::level::warn;
    case Level::kError:
      return spdlog::level::err;
  }
  // Reached only by a value outside the enumerators, which is logged as an error.
  return spdlog::level::err;
}

}  // namespace

void log(Level level, std::string_view message) {
  // Passing the message as an argument keeps braces in it from being read as format placeholders.
  spdlog::default_logger_raw()->log(to_spdlog(level), "{}", message);
}

void log_event(Level level, std::initializer_list<Field> fields) {
  std::string text;
  for (const Field& field : fields) {
    if (!text.empty()) text += ' ';
    text += field.name;
    text += '=';
    text += quoted(field.value);
  }
  log(level, text);
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      size_t start = i;
      char32_t cp = urn::unicode::next_code_point(text, i);
      // A replacement character may be real text: the bytes EF BF BD are copied unchanged, while a
      // stray FF becomes \xff.
      if (cp == urn::unicode::kReplacementCharacter &&
          text.substr(start, i - start) != "\xEF\xBF\xBD") {
        for (size_t k = start; k < i; ++k) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[k]));
        }
      } else {
        out.append(text.substr(start, i - start));
      }
      continue;
    }
    ++i;
    common::append_debug_escaped(out, c, true);
  }
  out += '"';
  return out;
}

}  // namespace vek::runtime::logging
