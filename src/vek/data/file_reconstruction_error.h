// FileReconstructionError: what the reconstruction of one file (terms, vorb blocks, the
// sequential writer and their shared run state) reports.
//
// Variants that wrap another error hold it through a shared pointer made once, so copies are
// cheap, never fail and all refer to the same inner error; the text variants own their text.
#pragma once

#include <memory>
#include <string>
#include <variant>

#include "vek/core/io.h"
#include "vek/data/client_failure.h"
#include "vek/runtime/native/join_handle.h"
#include "vek/runtime/runtime_error.h"

namespace vek::data {

class FileReconstructionError {
 public:
  struct CasClient {
    std::shared_ptr<const ClientFailure> error;
  };
  struct Io {
    std::shared_ptr<const core::IoError> error;
  };
  struct TaskRuntime {
    std::shared_ptr<const runtime::RwTaskLockError> error;
  };
  struct CorruptedReconstruction {
    std::string message;
  };
  struct Configuration {
    std::string message;
  };
  struct InternalWriter {
    std::string message;
  };
  struct Internal {
    std::string message;
  };
  struct TaskJoin {
    std::shared_ptr<const runtime::JoinError> error;
  };
  struct Runtime {
    std::shared_ptr<const runtime::RuntimeError> error;
  };

  // In declared order.
  using Variant = std::variant<CasClient, Io, TaskRuntime, CorruptedReconstruction, Configuration,
                               InternalWriter, Internal, TaskJoin, Runtime>;

  template <typename V>
  requires std::is_constructible_v<Variant, V&&> FileReconstructionError(V&& v)
      : v_(std::forward<V>(v)) {}

  // Conversions that move the source into a new shared holder.
  FileReconstructionError(std::shared_ptr<const ClientFailure> e) : v_(CasClient{std::move(e)}) {}
  FileReconstructionError(core::IoError e)
      : v_(Io{std::make_shared<const core::IoError>(std::move(e))}) {}
  FileReconstructionError(runtime::JoinError e)
      : v_(TaskJoin{std::make_shared<const runtime::JoinError>(std::move(e))}) {}
  FileReconstructionError(runtime::RuntimeError e)
      : v_(Runtime{std::make_shared<const runtime::RuntimeError>(std::move(e))}) {}

  static FileReconstructionError internal_writer(std::string message) {
    return InternalWriter{std::move(message)};
  }
  static FileReconstructionError internal(std::string message) {
    return Internal{std::move(message)};
  }

  // "CAS Client Error: {}", "IO Error: {}", "Task Runtime Error: {}", "Corrupted
  // Reconstruction: {}", "Configuration Error: {}", "Internal Writer Error: {}", "Internal
  // Error: {}", "Task Join Error: {}", "Runtime Error: {}".
  std::string to_string() const;

  template <typename V>
  const V* get_if() const {
    return std::get_if<V>(&v_);
  }
  const Variant& variant() const { return v_; }
  std::size_t index() const { return v_.index(); }

 private:
  Variant v_;
};

}  // namespace vek::data
