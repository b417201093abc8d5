/*
 * Sorts the errors of the core, runtime, reconstruction and data layers into VekError kinds and
 * renders them as text. from_data_error has the widest reach: it passes wrapped errors to the rule
 * of the layer they came from and sorts the rest by variant index. to_string puts a prefix for the
 * kind before the payload, and error_class folds the kinds into the short labels a group reports.
 * The numeric cases rely on the order of the alternatives in CoreError and DataError, so a change
 * of order there shifts kinds here without a compile error.
 */
#include "vek/data/vek_error.h"

#include <fmt/format.h>

#include "vek/data/data_error.h"
#include "vek/data/file_reconstruction_error.h"

namespace vek::data {

VekError VekError::reported_as(Kind kind, std::string text, const VekError& met) {
  VekError reported(kind, std::move(text));
  // Copies met() rather than kind(), so the origin survives repeated wrapping: a kNetwork error
  // reported as kTaskError and then as kPreviousTaskError still answers kNetwork from met().
  reported.met_ = met.met();
  reported.http_status_ = met.http_status_;
  return reported;
}

// Callable only on an rvalue, since it moves the error out into the result; a named error needs
// std::move first.
VekError VekError::with_http_status(std::uint16_t status) && {
  http_status_ = status;
  return std::move(*this);
}

VekError VekError::mutex_poisoned(std::string_view lock_error) {
  return VekError(Kind::kInternal, fmt::format("Mutex poisoned: {}", lock_error));
}

VekError VekError::from_core_error_ref(const core::CoreError& e) {
  using C = core::CoreError;
  // Unwrapped before the index is looked at, so that a cancellation raised beneath the core layer
  // still comes out as cancelled. A wrapped error of another type fails the cast and becomes
  // kInternal.
  if (const auto* wrapped = e.get_if<C::RuntimeError>()) {
    if (const auto* rt = dynamic_cast<const runtime::RuntimeError*>(wrapped->error.get())) {
      return from_runtime_error_ref(*rt);
    }
    return VekError(Kind::kInternal, e.to_string());
  }
  Kind kind = Kind::kInternal;
  switch (e.index()) {
    case 0:  // Io
      kind = Kind::kIo;
      break;
    // TruncatedHashCollision, ShardVersion, InvalidShard, MalformedData, HashMismatch,
    // CompressionError, HashParsing, ChunkHeaderParse
    case 3:
    case 4:
    case 10:
    case 13:
    case 14:
    case 15:
    case 16:
    case 17:
      kind = Kind::kDataIntegrity;
      break;
    case 5:
    case 11:
    case 12:  // BadFilename, InvalidRange, InvalidArguments
      kind = Kind::kConfiguration;
      break;
    case 6:
    case 7:  // ShardNotFound, FileNotFound
      kind = Kind::kNotFound;
      break;
    // Indexes 1, 2, 8 and 9, and whatever lies beyond 17, keep kInternal.
    default:
      break;
  }
  return VekError(kind, e.to_string());
}

VekError VekError::from_runtime_error_ref(const runtime::RuntimeError& e) {
  using K = runtime::RuntimeError::Kind;
  switch (e.kind()) {
    case K::kKeyboardInterrupt:
      return keyboard_interrupt();
    case K::kTaskCanceled: {
      // The payload is the task name, which the display text embeds between fixed words.
      std::string text = e.to_string();
      static constexpr std::string_view kPrefix =
          "Task cancelled; possible runtime shutdown in progress (";
      static constexpr std::string_view kSuffix = ").";
      // Starts as the whole text, so a message in another wording is reported in full instead of
      // being cut wrongly. With the expected wording, a text ending in "(fetch-3)." gives "Task
      // cancelled: fetch-3".
      std::string name = text;
      if (text.size() >= kPrefix.size() + kSuffix.size() && text.starts_with(kPrefix) &&
          text.ends_with(kSuffix)) {
        name = text.substr(kPrefix.size(), text.size() - kPrefix.size() - kSuffix.size());
      }
      return VekError(Kind::kOperationCancelled, fmt::format("Task cancelled: {}", name));
    }
    case K::kInvalidRuntime:
      return VekError(Kind::kWrongRuntimeMode, e.to_string());
    default:
      return VekError(Kind::kInternal, e.to_string());
  }
}

VekError VekError::from_file_reconstruction_error_ref(const FileReconstructionError& e) {
  using F = FileReconstructionError;
  if (const auto* c = e.get_if<F::CasClient>()) return c->error->to_vek_error();
  if (const auto* r = e.get_if<F::Runtime>()) return from_runtime_error_ref(*r->error);
  if (const auto* j = e.get_if<F::TaskJoin>()) {
    // A join error covers both a task that was cancelled and one that failed; only the first may
    // count as an operation cancelled.
    if (j->error->is_cancelled()) {
      return VekError(Kind::kOperationCancelled,
                      fmt::format("Task cancelled: {}", j->error->to_string()));
    }
    return VekError(Kind::kInternal, fmt::format("Task join error: {}", j->error->to_string()));
  }
  // The error holds one alternative, so at most one of the three tests below matches and their
  // order does not matter.
  Kind kind = Kind::kInternal;
  if (e.get_if<F::Io>()) kind = Kind::kIo;
  if (e.get_if<F::CorruptedReconstruction>()) kind = Kind::kDataIntegrity;
  if (e.get_if<F::Configuration>()) kind = Kind::kConfiguration;
  return VekError(kind, e.to_string());
}

VekError VekError::from_data_error(DataError e) {
  using D = DataError;
  // The four wrapping alternatives must be handled before the switch, which would leave them at
  // kInternal. A core error with index 7 inside CoreStructures thus becomes kNotFound.
  if (const auto* c = e.get_if<D::CoreStructures>()) return from_core_error_ref(c->error);
  if (const auto* c = e.get_if<D::Client>()) return c->error->to_vek_error();
  if (const auto* f = e.get_if<D::FileReconstruction>()) {
    return from_file_reconstruction_error_ref(f->error);
  }
  if (const auto* r = e.get_if<D::Runtime>()) return from_runtime_error_ref(r->error);
  Kind kind = Kind::kInternal;
  switch (e.index()) {
    // FileQueryPolicy, CasConfig, ShardConfig, DeduplicationConfig, Parameter,
    // DeprecatedFeature, InvalidOperation
    case 0:
    case 1:
    case 2:
    case 3:
    case 15:
    case 17:
    case 18:
      kind = Kind::kConfiguration;
      break;
    case 13:  // Io
      kind = Kind::kIo;
      break;
    case 14:  // HashNotFound
      kind = Kind::kNotFound;
      break;
    case 16:  // HashParse
      kind = Kind::kDataIntegrity;
      break;
    case 20:  // Auth
      kind = Kind::kAuthentication;
      break;
    // Indexes 4 to 12 and 19, and whatever lies beyond 20, keep kInternal.
    default:
      break;
  }
  return VekError(kind, e.to_string());
}

std::string VekError::to_string() const {
  switch (kind_) {
    case Kind::kKeyboardInterrupt:
      return "Keyboard interrupt (SIGINT)";
    case Kind::kUserCancelled:
      return fmt::format("User cancelled: {}", text_);
    case Kind::kPreviousTaskError:
      return fmt::format("Previous task error: {}", text_);
    case Kind::kTaskError:
      return fmt::format("Task error: {}", text_);
    case Kind::kAlreadyCompleted:
      return "Already completed";
    case Kind::kInvalidTaskId:
      return fmt::format("Invalid task ID: {}", text_);
    case Kind::kAuthentication:
      return fmt::format("Authentication error: {}", text_);
    case Kind::kNetwork:
      return fmt::format("Network error: {}", text_);
    case Kind::kRateLimited:
      return fmt::format("Rate limited: {}", text_);
    case Kind::kServerError:
      return fmt::format("Server error: {}", text_);
    case Kind::kTimeout:
      return fmt::format("Timeout: {}", text_);
    case Kind::kNotFound:
      return fmt::format("Not found: {}", text_);
    case Kind::kDataIntegrity:
      return fmt::format("Data integrity error: {}", text_);
    case Kind::kConfiguration:
      return fmt::format("Configuration error: {}", text_);
    case Kind::kIo:
      return fmt::format("I/O error: {}", text_);
    case Kind::kOperationCancelled:
      return fmt::format("Operation cancelled: {}", text_);
    case Kind::kInternal:
      return fmt::format("Internal error: {}", text_);
    case Kind::kWrongRuntimeMode:
      return fmt::format("Wrong runtime mode: {}", text_);
  }
  // Reached only when kind_ holds no declared enumerator. The switch has no default, which lets
  // the compiler warn when a new kind lacks a case.
  return text_;
}

// Looks at kind_, not at met(), so a network failure reported as a task error has the class
// "other".
std::string_view VekError::error_class() const {
  switch (kind_) {
    case Kind::kKeyboardInterrupt:
    case Kind::kUserCancelled:
    case Kind::kOperationCancelled:
      // VekFileDownloadGroup::finish compares against this exact text to choose
      // Outcome::kCancelled; changing it here alone would record cancelled groups as errors.
      return "cancelled";
    case Kind::kPreviousTaskError:
    case Kind::kTaskError:
    case Kind::kAlreadyCompleted:
      return "other";
    case Kind::kAuthentication:
      return "auth";
    case Kind::kNetwork:
      return "network";
    case Kind::kRateLimited:
      return "rate_limited";
    case Kind::kServerError:
      return "server_error";
    case Kind::kTimeout:
      return "timeout";
    case Kind::kNotFound:
      return "not_found";
    case Kind::kDataIntegrity:
      return "format";
    case Kind::kIo:
      return "io";
    // Takes in kInvalidTaskId, kConfiguration, kInternal and kWrongRuntimeMode.
    default:
      return "internal";
  }
}

}  // namespace vek::data
