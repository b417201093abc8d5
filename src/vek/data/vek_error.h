// VekError: the error of the session API and its task tree. It sorts every failure of the
// layers below into a kind a caller can act on, keeping the source's display text as payload.
#pragma once

#include <cstdint>
#include <optional>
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

  // `text` reported as `kind` (a task error, say), still carrying what `met`
  // met: its kind and HTTP status stay with it beside the new text.
  static VekError reported_as(Kind kind, std::string text, const VekError& met);
  // The same error, naming the HTTP status of the failing answer behind it.
  VekError with_http_status(std::uint16_t status) &&;

  Kind kind() const { return kind_; }
  // The payload text (the id's number for kInvalidTaskId, empty for the bare kinds).
  const std::string& text() const { return text_; }
  // What the failure met: the kind it was sorted into where it arose, which a
  // failure reported under another kind (a task error carrying the engine's
  // text) keeps, so that a transfer that may pass (kNetwork, kTimeout,
  // kRateLimited, kServerError) stays known as one; this error's own kind
  // otherwise.
  Kind met() const { return met_.value_or(kind_); }
  // The HTTP status of the failing answer behind it, when one was.
  std::optional<std::uint16_t> http_status() const { return http_status_; }
  // The display text, e.g. "Network error: {}", "Keyboard interrupt (SIGINT)".
  std::string to_string() const;
  // What a failed group reports as its class: "cancelled", "other", "internal", "auth",
  // "network", "rate_limited", "server_error", "timeout", "not_found", "format" or "io".
  std::string_view error_class() const;

  bool operator==(const VekError&) const = default;

 private:
  Kind kind_;
  std::string text_;
  std::optional<Kind> met_;
  std::optional<std::uint16_t> http_status_;
};

}  // namespace vek::data
