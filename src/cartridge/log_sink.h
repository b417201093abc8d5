// LogSink: where the model code writes its diagnostics for the host.
//
// Refinement is handed the caller's output stream for its log lines; this is
// the one operation it needs of it. The adapter over an output stream sends
// each line as a LOG frame with the internal attribution class. Levels are
// "debug", "info", "warn" or "error"; messages are never empty. A sink is used
// by one caller at a time unless an implementation says otherwise, and must
// not fail: a line that cannot be delivered is dropped.
#pragma once

#include <string_view>

namespace cartridge {

class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void log(std::string_view level, std::string_view message) = 0;
};

}  // namespace cartridge
