/*
 * Builds the runtime layer's errors and turns them into text. Each RuntimeError factory fixes a
 * kind and stores its payload, either a text or a handle id, and the rendering methods switch on
 * that kind to decide how the payload is shown. to_string() gives a message for people, debug() a
 * variant name with its payload. RwTaskLockError follows the same pattern with two kinds.
 */
#include "vek/runtime/runtime_error.h"

#include "vek/runtime/logging.h"

namespace vek::runtime {

// Expects text already in debug form, such as the "Os { ... }" string from VekRuntime::create,
// which is why debug() prints it without quoting it again.
RuntimeError RuntimeError::runtime_init(std::string io_error_debug) {
  return RuntimeError(Kind::kRuntimeInit, std::move(io_error_debug));
}
RuntimeError RuntimeError::invalid_runtime(std::string text) {
  return RuntimeError(Kind::kInvalidRuntime, std::move(text));
}
// The one kind that carries its payload in id_; the text stays empty.
RuntimeError RuntimeError::external_already_attached(uint64_t handle_id) {
  return RuntimeError(Kind::kExternalAlreadyAttached, {}, handle_id);
}
RuntimeError RuntimeError::task_panic(std::string text) {
  return RuntimeError(Kind::kTaskPanic, std::move(text));
}
// Holds just the task name; to_string() adds the sentence. For "fetch" it ends in "shutdown in
// progress (fetch)."
RuntimeError RuntimeError::task_canceled(std::string task_name) {
  return RuntimeError(Kind::kTaskCanceled, std::move(task_name));
}
RuntimeError RuntimeError::http_client_error(std::string text) {
  return RuntimeError(Kind::kHttpClientError, std::move(text));
}
RuntimeError RuntimeError::lock_poisoned(std::string text) {
  return RuntimeError(Kind::kLockPoisoned, std::move(text));
}
RuntimeError RuntimeError::keyboard_interrupt() {
  return RuntimeError(Kind::kKeyboardInterrupt, {});
}
RuntimeError RuntimeError::other(std::string text) {
  return RuntimeError(Kind::kOther, std::move(text));
}

std::string RuntimeError::to_string() const {
  // There is no default case, so compilers that check enum switches can point out a new Kind
  // lacking a text here; debug() needs the same addition.
  switch (kind_) {
    case Kind::kRuntimeInit:
      return "Error initializing runtime: " + text_;
    case Kind::kInvalidRuntime:
      return "Invalid runtime: " + text_;
    case Kind::kExternalAlreadyAttached:
      return "A VekRuntime is already attached to this thread pool runtime handle with Id " +
             std::to_string(id_);
    case Kind::kTaskPanic:
      // The panic text is quoted even in the message form, unlike the other texts in this switch.
      return "Task panic: " + logging::quoted(text_);
    case Kind::kTaskCanceled:
      return "Task cancelled; possible runtime shutdown in progress (" + text_ + ").";
    case Kind::kHttpClientError:
      return "HTTP client error: " + text_;
    case Kind::kLockPoisoned:
      return "Lock poisoned: " + text_;
    case Kind::kKeyboardInterrupt:
      return "Keyboard interrupt (SIGINT)";
    case Kind::kOther:
      return text_;
  }
  // Reached only if kind_ holds a value outside the enumerators; it also gives every path a
  // return.
  return text_;
}

std::string RuntimeError::debug() const {
  switch (kind_) {
    case Kind::kRuntimeInit:
      return "RuntimeInit(" + text_ + ")";
    case Kind::kInvalidRuntime:
      return "InvalidRuntime(" + logging::quoted(text_) + ")";
    case Kind::kExternalAlreadyAttached:
      return "ExternalAlreadyAttached(" + std::to_string(id_) + ")";
    case Kind::kTaskPanic:
      return "TaskPanic(" + logging::quoted(text_) + ")";
    case Kind::kTaskCanceled:
      return "TaskCanceled(" + logging::quoted(text_) + ")";
    case Kind::kHttpClientError:
      return "HttpClientError(" + logging::quoted(text_) + ")";
    case Kind::kLockPoisoned:
      return "LockPoisoned(" + logging::quoted(text_) + ")";
    case Kind::kKeyboardInterrupt:
      return "KeyboardInterrupt";
    case Kind::kOther:
      return "Other(" + logging::quoted(text_) + ")";
  }
  return text_;
}

// The text doubles as the inner error for this kind, so a caller printing both to_string() and
// source() shows it twice.
std::optional<std::string> RuntimeError::source() const {
  if (kind_ == Kind::kHttpClientError) return text_;
  return std::nullopt;
}

std::string RwTaskLockError::to_string() const {
  // Only a join error has a text of its own; called_after_error() stores an empty one, hence the
  // fixed sentence.
  if (kind_ == Kind::kJoinError) return text_;
  return "Attempting to access value not available due to a previously reported error.";
}

std::string RwTaskLockError::debug() const {
  // The join text goes in unquoted, unlike most payloads in RuntimeError::debug().
  if (kind_ == Kind::kJoinError) return "JoinError(" + text_ + ")";
  return "CalledAfterError";
}

}  // namespace vek::runtime
