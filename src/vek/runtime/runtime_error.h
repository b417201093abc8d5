// The errors of the Vek runtime layer: RuntimeError (the Vek runtime's own,
// distinct from the cartridge runtime's error of the same name) and
// RwTaskLockError (the task lock's).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vek::runtime {

class RuntimeError {
 public:
  enum class Kind {
    kRuntimeInit,              // an I/O error building the pool
    kInvalidRuntime,           // text
    kExternalAlreadyAttached,  // handle id
    kTaskPanic,                // text
    kTaskCanceled,             // task name
    kHttpClientError,          // the HTTP client's error text (its source)
    kLockPoisoned,             // text
    kKeyboardInterrupt,        // nothing
    kOther,                    // text
  };

  static RuntimeError runtime_init(std::string io_error_debug);
  static RuntimeError invalid_runtime(std::string text);
  static RuntimeError external_already_attached(uint64_t handle_id);
  static RuntimeError task_panic(std::string text);
  static RuntimeError task_canceled(std::string task_name);
  static RuntimeError http_client_error(std::string text);
  static RuntimeError lock_poisoned(std::string text);
  static RuntimeError keyboard_interrupt();
  static RuntimeError other(std::string text);

  Kind kind() const { return kind_; }

  // "Error initializing runtime: {}", "Invalid runtime: {}", "A VekRuntime is already
  // attached to this thread pool runtime handle with Id {}", "Task panic: \"{}\"",
  // "Task cancelled; possible runtime shutdown in progress ({}).", "HTTP client
  // error: {}", "Lock poisoned: {}", "Keyboard interrupt (SIGINT)", "{}".
  std::string to_string() const;
  // The variant name with its payload in parentheses ("KeyboardInterrupt" alone).
  std::string debug() const;
  // The inner error's text: kHttpClientError only.
  std::optional<std::string> source() const;

  bool operator==(const RuntimeError&) const = default;

 private:
  RuntimeError(Kind kind, std::string text, uint64_t id = 0)
      : kind_(kind), text_(std::move(text)), id_(id) {}

  Kind kind_;
  std::string text_;
  uint64_t id_ = 0;
};

class RwTaskLockError {
 public:
  enum class Kind { kJoinError, kCalledAfterError };

  // A task that panicked or was cancelled; `text` is the join failure's own text.
  static RwTaskLockError join_error(std::string text) {
    return RwTaskLockError(Kind::kJoinError, std::move(text));
  }
  static RwTaskLockError called_after_error() {
    return RwTaskLockError(Kind::kCalledAfterError, {});
  }

  Kind kind() const { return kind_; }
  // The join failure's text, or "Attempting to access value not available due
  // to a previously reported error.".
  std::string to_string() const;
  // "JoinError(…)" or "CalledAfterError".
  std::string debug() const;

  bool operator==(const RwTaskLockError&) const = default;

 private:
  RwTaskLockError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
};

}  // namespace vek::runtime
