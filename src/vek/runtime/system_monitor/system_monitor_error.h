// SystemMonitorError: why the system monitor could not start or stopped.
// These errors are handed to the caller, never printed by the monitor.
#pragma once

#include <cstdint>
#include <string>

#include "vek/runtime/io_error.h"

namespace vek::runtime {

class SystemMonitorError {
 public:
  enum class Kind {
    kProcessId,        // the current process id could not be determined (platform text)
    kProcessNotFound,  // the statistics have no such process
    kIo,               // writing the report file
    kSerialization,    // turning a sample into JSON
    kOther,            // text: "join error" and the like
  };

  static SystemMonitorError process_id(std::string text) {
    return SystemMonitorError(Kind::kProcessId, std::move(text), 0);
  }
  static SystemMonitorError process_not_found(uint32_t pid) {
    return SystemMonitorError(Kind::kProcessNotFound, {}, pid);
  }
  static SystemMonitorError io(const IoError& error) {
    return SystemMonitorError(Kind::kIo, error.message, 0);
  }
  static SystemMonitorError serialization(std::string text) {
    return SystemMonitorError(Kind::kSerialization, std::move(text), 0);
  }
  static SystemMonitorError other(std::string text) {
    return SystemMonitorError(Kind::kOther, std::move(text), 0);
  }

  Kind kind() const { return kind_; }
  uint32_t pid() const { return pid_; }
  const std::string& text() const { return text_; }
  std::string to_string() const {
    switch (kind_) {
      case Kind::kProcessId:
        return "Failed to get current process id: " + text_;
      case Kind::kProcessNotFound:
        return "Process not found: " + std::to_string(pid_);
      case Kind::kIo:
        return "I/O error: " + text_;
      case Kind::kSerialization:
        return "JSON error: " + text_;
      case Kind::kOther:
        return text_;
    }
    return text_;
  }

  bool operator==(const SystemMonitorError&) const = default;

 private:
  SystemMonitorError(Kind kind, std::string text, uint32_t pid)
      : kind_(kind), text_(std::move(text)), pid_(pid) {}
  Kind kind_;
  std::string text_;
  uint32_t pid_;
};

}  // namespace vek::runtime
