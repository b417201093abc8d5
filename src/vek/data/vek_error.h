// VekError: the error of the session API and its task tree. It sorts every failure of the
// layers below into a kind a caller can act on, keeping the source's display text as payload.
#pragma once

#include <string>
#include <string_view>

#include "vek/core/core_error.h"
#include "vek/core/io.h"
#include "vek/runtime/runtime_error.h"
#include "vek/runtime/utils/unique_id.h"

namespace vek::data {

class DataError;
class FileReconstructionError;

class VekError {
 public:
  // In declared order.
  enum class Kind {
    kKeyboardInterrupt,
    kUserCancelled,
    kPreviousTaskError,
    kTaskError,
    kAlreadyCompleted,
    kInvalidTaskId,
    kAuthentication,
    kNetwork,
    kRateLimited,
    kServerError,
    kTimeout,
    kNotFound,
    kDataIntegrity,
    kConfiguration,
    kIo,
    kOperationCancelled,
    kInternal,
    kWrongRuntimeMode,
  };

  // Every kind but kKeyboardInterrupt, kAlreadyCompleted and kInvalidTaskId carries a text.
  VekError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  static VekError keyboard_interrupt() { return VekError(Kind::kKeyboardInterrupt, {}); }
  static VekError already_completed() { return VekError(Kind::kAlreadyCompleted, {}); }
  static VekError invalid_task_id(utils::UniqueId id) {
    return VekError(Kind::kInvalidTaskId, id.to_string());
  }
  // A task node's lock left unusable by a task that failed while holding it.
  static VekError mutex_poisoned(std::string_view lock_error);

  // Core, runtime and reconstruction rules; the source stays with the caller.
  static VekError from_core_error_ref(const core::CoreError& e);
  static VekError from_runtime_error_ref(const runtime::RuntimeError& e);
  static VekError from_file_reconstruction_error_ref(const FileReconstructionError& e);
  // Data rule.
  static VekError from_data_error(DataError e);
  static VekError from_io_error(const core::IoError& e) {
    return VekError(Kind::kIo, e.to_string());
  }

  Kind kind() const { return kind_; }
  // The payload text (the id's number for kInvalidTaskId, empty for the bare kinds).
  const std::string& text() const { return text_; }
  // The display text, e.g. "Network error: {}", "Keyboard interrupt (SIGINT)".
  std::string to_string() const;
  // What a failed group reports as its class: "cancelled", "other", "internal", "auth",
  // "network", "rate_limited", "server_error", "timeout", "not_found", "format" or "io".
  std::string_view error_class() const;

  bool operator==(const VekError&) const = default;

 private:
  Kind kind_;
  std::string text_;
};

}  // namespace vek::data
