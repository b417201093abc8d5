/*
 * Turns a reconstruction error into text: a fixed prefix for the kind of failure, then the wrapped
 * error's own text or the stored message.
 */
#include "vek/data/file_reconstruction_error.h"

#include <fmt/format.h>

#include "common/overloaded.h"

namespace vek::data {

namespace {

using common::Overloaded;

}  // namespace

std::string FileReconstructionError::to_string() const {
  using E = FileReconstructionError;
  // No lambda here is a catch-all, so a type added to the variant does not compile until it gets
  // its own.
  return std::visit(
      Overloaded{
          [](const E::CasClient& e) {
            // The pointer is dereferenced unchecked, so it must not be null, as it is once the
            // error has been moved from.
            return fmt::format("CAS Client Error: {}", e.error->to_string());
          },
          [](const E::Io& e) { return fmt::format("IO Error: {}", e.error->to_string()); },
          [](const E::TaskRuntime& e) {
            return fmt::format("Task Runtime Error: {}", e.error->to_string());
          },
          [](const E::CorruptedReconstruction& e) {
            // The message is an argument, not the format, so braces in it are printed as they
            // stand.
            return fmt::format("Corrupted Reconstruction: {}", e.message);
          },
          [](const E::Configuration& e) {
            return fmt::format("Configuration Error: {}", e.message);
          },
          [](const E::InternalWriter& e) {
            return fmt::format("Internal Writer Error: {}", e.message);
          },
          [](const E::Internal& e) { return fmt::format("Internal Error: {}", e.message); },
          [](const E::TaskJoin& e) {
            return fmt::format("Task Join Error: {}", e.error->to_string());
          },
          [](const E::Runtime& e) {
            return fmt::format("Runtime Error: {}", e.error->to_string());
          },
      },
      v_);
}

}  // namespace vek::data
