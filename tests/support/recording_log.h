// RecordingLog: a LogSink that keeps every line it is given, in order, with
// the argument URN of log_for_argument lines.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cartridge/base/log_sink.h"

namespace test_support {

struct LogLine {
  std::string level;
  std::string message;
  std::optional<std::string> argument_urn;

  bool operator==(const LogLine&) const = default;
};

class RecordingLog : public cartridge::LogSink {
 public:
  void log(std::string_view level, std::string_view message) override {
    lines.push_back({std::string(level), std::string(message), std::nullopt});
  }
  void log_for_argument(std::string_view level, std::string_view message,
                        std::string_view argument_urn) override {
    lines.push_back({std::string(level), std::string(message), std::string(argument_urn)});
  }

  // The messages of the lines at `level`, in order.
  std::vector<std::string> messages(std::string_view level) const {
    std::vector<std::string> out;
    for (const LogLine& l : lines) {
      if (l.level == level) out.push_back(l.message);
    }
    return out;
  }
  // Whether some line's message starts with `prefix`.
  bool has_prefix(std::string_view prefix) const {
    for (const LogLine& l : lines) {
      if (std::string_view(l.message).starts_with(prefix)) return true;
    }
    return false;
  }

  std::vector<LogLine> lines;
};

}  // namespace test_support
