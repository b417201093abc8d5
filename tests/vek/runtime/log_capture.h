// Captures what the Vek subsystems log: while a LogCapture lives, the default
// spdlog logger is one that keeps every message (all levels) in memory.
#pragma once

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vek::testing {

// Swaps spdlog's default logger for one writing to an in-memory sink, and puts the old one back on
// destruction. Messages reach the sink on whichever thread logs, while the accessors read the same
// list under the sink's mutex. Nested captures must end in reverse order, since each restores the
// logger it found.
struct LoggedLine {
  spdlog::level::level_enum level;
  std::string text;
  bool operator==(const LoggedLine&) const = default;
};

class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()), previous_(spdlog::default_logger()) {
    auto logger = std::make_shared<spdlog::logger>("vek-test", sink_);
    // A new spdlog logger starts at info, which would drop trace and debug messages before the
    // sink.
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
  }
  ~LogCapture() { spdlog::set_default_logger(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LoggedLine> lines() const {
    std::lock_guard lock(sink_->mutex_);
    return sink_->lines;
  }
  // The texts logged at `level`.
  std::vector<std::string> texts(spdlog::level::level_enum level) const {
    std::vector<std::string> out;
    // Filters a copy, so the sink's mutex is not held during the loop.
    for (const LoggedLine& line : lines()) {
      if (line.level == level) out.push_back(line.text);
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(sink_->mutex_);
    sink_->lines.clear();
  }

 private:
  class Sink : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::vector<LoggedLine> lines;
    using spdlog::sinks::base_sink<std::mutex>::mutex_;

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      // The payload is a view that is valid just for this call, so the text is copied. base_sink
      // already holds mutex_ here.
      lines.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}
  };

  std::shared_ptr<Sink> sink_;
  std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace vek::testing
