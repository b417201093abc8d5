/*
 * Turns a DataError into display text by visiting its variant: each payload gets a fixed prefix
 * followed by its own message or the text of the error it wraps. Wrapped errors format themselves,
 * so nested failures read as a chain of prefixes from the outermost to the innermost.
 */
#include "vek/data/data_error.h"

#include <fmt/format.h>

#include "common/overloaded.h"

namespace vek::data {

namespace {

using common::Overloaded;

}  // namespace

std::string ChannelRecvError::to_string() const { return "receiving on a closed channel"; }

// Anything other than kClosed reads as a cancellation, so a further AcquireError value would need
// its own case here. The enum carries no text of its own, which is why the permit branch of
// to_string calls this.
std::string acquire_error_text(utils::FairSemaphore::AcquireError e) {
  return e == utils::FairSemaphore::AcquireError::kClosed ? "semaphore closed"
                                                          : "semaphore acquisition cancelled";
}

std::string DataError::to_string() const {
  using E = DataError;
  // There is no catch-all lambda, so a variant added to DataError without a branch here fails to
  // compile. The Client and Auth branches dereference their shared pointers unchecked: those
  // payloads must be built with a non-null error.
  return std::visit(
      Overloaded{
          [](const E::FileQueryPolicy& e) {
            // Messages go in as arguments, never as the format string, so braces inside them are
            // printed as they stand.
            return fmt::format("File query policy configuration error: {}", e.message);
          },
          [](const E::CasConfig& e) {
            return fmt::format("CAS configuration error: {}", e.message);
          },
          [](const E::ShardConfig& e) {
            return fmt::format("Shard configuration error: {}", e.message);
          },
          [](const E::DeduplicationConfig& e) {
            return fmt::format("Deduplication configuration error: {}", e.message);
          },
          [](const E::CleanTask& e) { return fmt::format("Clean task error: {}", e.message); },
          [](const E::UploadTask& e) { return fmt::format("Upload task error: {}", e.message); },
          [](const E::Internal& e) { return fmt::format("Internal error: {}", e.message); },
          [](const E::Synchronization& e) {
            return fmt::format("Synchronization error: {}", e.message);
          },
          [](const E::Channel& e) { return fmt::format("Channel error: {}", e.error.to_string()); },
          [](const E::CoreStructures& e) {
            // The wrapped error supplies the rest of the line, including any prefix it adds
            // itself.
            return fmt::format("Core structures error: {}", e.error.to_string());
          },
          [](const E::Client& e) { return fmt::format("Client error: {}", e.error->to_string()); },
          [](const E::SubtaskScheduling& e) {
            return fmt::format("Subtask scheduling error: {}", e.error.to_string());
          },
          [](const E::NonSmallFileNotCleaned& e) {
            // Utf8Error is a plain struct with no to_string, so its message is read directly.
            return fmt::format("Non-small file not cleaned: {}", e.error.message);
          },
          [](const E::Io& e) { return fmt::format("I/O error: {}", e.error.to_string()); },
          [](const E::HashNotFound&) { return std::string("Hash not found"); },
          [](const E::Parameter& e) { return fmt::format("Parameter error: {}", e.message); },
          [](const E::HashParse& e) {
            // Shows the rejected input rather than the parse error's own text, so the caller can
            // see which string failed.
            return fmt::format("Unable to parse string as hex hash value (got '{}')",
                               e.error.input());
          },
          [](const E::DeprecatedFeature& e) {
            return fmt::format("Deprecated feature: {}", e.message);
          },
          [](const E::InvalidOperation& e) {
            return fmt::format("Invalid operation: {}", e.message);
          },
          [](const E::FileSizeMismatch& e) {
            // With expected 10 and downloaded 8 the text ends "expected 10 bytes but downloaded 8
            // bytes"; the order of the arguments matters, as both are uint64_t and a swap would
            // compile.
            return fmt::format("File size mismatch: expected {} bytes but downloaded {} bytes",
                               e.expected, e.downloaded);
          },
          [](const E::Auth& e) { return fmt::format("Auth error: {}", e.error->to_string()); },
          [](const E::PermitAcquisition& e) {
            return fmt::format("Permit acquisition error: {}", acquire_error_text(e.error));
          },
          [](const E::FileReconstruction& e) {
            return fmt::format("File reconstruction error: {}", e.error.to_string());
          },
          [](const E::Runtime& e) { return fmt::format("Runtime error: {}", e.error.to_string()); },
      },
      v_);
}

}  // namespace vek::data
