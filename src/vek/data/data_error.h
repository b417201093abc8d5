// DataError: the engine-wide error that a file download session returns to its callers.
//
// A tagged union, one payload per variant, moved and never copied. Variants that wrap another
// error are made by moving that error in.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "vek/core/core_error.h"
#include "vek/core/data_hash.h"
#include "vek/core/io.h"
#include "vek/data/client_failure.h"
#include "vek/data/file_reconstruction_error.h"
#include "vek/runtime/native/join_handle.h"
#include "vek/runtime/runtime_error.h"
#include "vek/runtime/utils/fair_semaphore.h"

namespace vek::data {

// A receive on a channel whose sending side is gone.
struct ChannelRecvError {
  // "receiving on a closed channel"
  std::string to_string() const;
};

// Bytes that are not valid UTF-8.
struct Utf8Error {
  std::string message;
};

class DataError {
 public:
  struct FileQueryPolicy {
    std::string message;
  };
  struct CasConfig {
    std::string message;
  };
  struct ShardConfig {
    std::string message;
  };
  struct DeduplicationConfig {
    std::string message;
  };
  struct CleanTask {
    std::string message;
  };
  struct UploadTask {
    std::string message;
  };
  struct Internal {
    std::string message;
  };
  struct Synchronization {
    std::string message;
  };
  struct Channel {
    ChannelRecvError error;
  };
  struct CoreStructures {
    core::CoreError error;
  };
  struct Client {
    std::shared_ptr<const ClientFailure> error;
  };
  struct SubtaskScheduling {
    runtime::JoinError error;
  };
  struct NonSmallFileNotCleaned {
    Utf8Error error;
  };
  struct Io {
    core::IoError error;
  };
  struct HashNotFound {};
  struct Parameter {
    std::string message;
  };
  struct HashParse {
    core::DataHashError error;
  };
  struct DeprecatedFeature {
    std::string message;
  };
  struct InvalidOperation {
    std::string message;
  };
  struct FileSizeMismatch {
    uint64_t expected;
    uint64_t downloaded;
  };
  struct Auth {
    std::shared_ptr<const AuthFailure> error;
  };
  struct PermitAcquisition {
    utils::FairSemaphore::AcquireError error;
  };
  struct FileReconstruction {
    FileReconstructionError error;
  };
  struct Runtime {
    runtime::RuntimeError error;
  };

  // In declared order; the index is the variant number other tables refer to.
  using Variant =
      std::variant<FileQueryPolicy, CasConfig, ShardConfig, DeduplicationConfig, CleanTask,
                   UploadTask, Internal, Synchronization, Channel, CoreStructures, Client,
                   SubtaskScheduling, NonSmallFileNotCleaned, Io, HashNotFound, Parameter,
                   HashParse, DeprecatedFeature, InvalidOperation, FileSizeMismatch, Auth,
                   PermitAcquisition, FileReconstruction, Runtime>;

  template <typename V>
  requires std::is_constructible_v<Variant, V&&> DataError(V&& v) : v_(std::forward<V>(v)) {}

  // Conversions from the wrapped error types.
  DataError(ChannelRecvError e) : v_(Channel{e}) {}
  DataError(core::CoreError e) : v_(CoreStructures{std::move(e)}) {}
  DataError(std::shared_ptr<const ClientFailure> e) : v_(Client{std::move(e)}) {}
  DataError(runtime::JoinError e) : v_(SubtaskScheduling{std::move(e)}) {}
  DataError(Utf8Error e) : v_(NonSmallFileNotCleaned{std::move(e)}) {}
  DataError(core::IoError e) : v_(Io{std::move(e)}) {}
  DataError(core::DataHashError e) : v_(HashParse{std::move(e)}) {}
  DataError(utils::FairSemaphore::AcquireError e) : v_(PermitAcquisition{e}) {}
  DataError(FileReconstructionError e) : v_(FileReconstruction{std::move(e)}) {}
  DataError(runtime::RuntimeError e) : v_(Runtime{std::move(e)}) {}

  DataError(DataError&&) noexcept = default;
  DataError& operator=(DataError&&) noexcept = default;
  DataError(const DataError&) = delete;
  DataError& operator=(const DataError&) = delete;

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

// "semaphore closed" or "semaphore acquisition cancelled".
std::string acquire_error_text(utils::FairSemaphore::AcquireError e);

}  // namespace vek::data
