/*
 * Formats and sends the log events for the header's templates, which call in here only when a
 * result has failed or a value is missing.
 */
#include "vek/runtime/error_printer.h"

#include "vek/runtime/logging.h"

namespace vek::error_printer {

std::string get_caller(const SourceLocation& location) {
  return std::string(location.file_name()) + ":" + std::to_string(location.line());
}

namespace detail {

void log_error_event(std::string_view message, const std::string& error_debug,
                     const SourceLocation& location) {
  std::string text = std::string(message) + ", error: " + error_debug;
  std::string caller = get_caller(location);
  runtime::logging::log_event(runtime::logging::Level::kError,
                              {{"message", text}, {"caller", caller}});
}

void log_none_event(std::string_view message, const SourceLocation& location) {
  std::string caller = get_caller(location);
  runtime::logging::log_event(runtime::logging::Level::kInfo,
                              {{"message", message}, {"caller", caller}});
}

}  // namespace detail
}  // namespace vek::error_printer
