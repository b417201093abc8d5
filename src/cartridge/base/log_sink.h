// LogSink: where the model code writes its diagnostics for the host.
//
// Refinement and the cap file filter are handed the caller's output stream for
// their log lines; these are the operations they need of it. The adapter over an output stream
// sends each line as a LOG frame with the internal attribution class. Levels are "debug", "info",
// "warn" or "error"; messages are never empty. A sink is used by one caller at a time unless an
// implementation says otherwise, and must not fail: a line that cannot be delivered is dropped.
//
// log_for_argument names the request argument a line is about, by the
// argument's media URN text; the adapter puts that URN in the LOG frame. A
// sink with nowhere to put it writes the plain line.
#pragma once

#include <string_view>

namespace cartridge {

class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void log(std::string_view level, std::string_view message) = 0;
  virtual void log_for_argument(std::string_view level, std::string_view message,
                                std::string_view argument_urn) {
    (void)argument_urn;
    log(level, message);
  }
};

}  // namespace cartridge
