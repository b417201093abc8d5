// CoreError: the one error type of the Vek format layer (hash parsing, vorb chunks and footers,
// shards and shard files).
//
// Each variant has a fixed display text. Inner failures (I/O, the LZ4 frame decoder, hash
// parsing, and the errors of the layers above that pass through here: the Vek runtime's error,
// the task lock's error and a task-join failure) are kept whole and reachable as the source.
// Values own what they hold and may move between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "common/result.h"
#include "vek/core/data_hash.h"
#include "vek/core/io.h"

namespace vek::core {

// A failure of the LZ4 frame decoder, with its own text.
struct Lz4Error {
  std::string message;
  const std::string& to_string() const { return message; }
  bool operator==(const Lz4Error&) const = default;
};

// An error of a layer above this one (the Vek runtime, its task lock, its task joins), carried
// whole behind this small interface. The owning layer derives from it; callers get the original
// back with dynamic_cast on source_error().
class ForeignError {
 public:
  virtual ~ForeignError() = default;
  virtual std::string to_string() const = 0;
  virtual std::string debug() const = 0;
};

class CoreError {
 public:
  struct Io {
    IoError error;
  };
  struct InternalError {
    std::string message;
  };
  struct Other {
    std::string message;
  };
  struct TruncatedHashCollision {
    std::uint64_t value;
  };
  struct ShardVersion {
    std::string message;
  };
  struct BadFilename {
    std::string message;
  };
  struct ShardNotFound {
    DataHash hash;
  };
  struct FileNotFound {
    DataHash hash;
  };
  struct QueryFailed {
    std::string message;
  };
  struct SmudgeQueryPolicy {
    std::string message;
  };
  struct InvalidShard {
    std::string message;
  };
  struct InvalidRange {};
  struct InvalidArguments {};
  struct MalformedData {
    std::string message;
  };
  struct HashMismatch {};
  struct CompressionError {
    Lz4Error error;
  };
  struct HashParsing {
    DataHashError error;
  };
  struct ChunkHeaderParse {};
  struct RuntimeError {
    std::shared_ptr<const ForeignError> error;
  };
  struct TaskRuntime {
    std::shared_ptr<const ForeignError> error;
  };
  struct TaskJoin {
    std::shared_ptr<const ForeignError> error;
  };

  // In declared order.
  using Variant =
      std::variant<Io, InternalError, Other, TruncatedHashCollision, ShardVersion, BadFilename,
                   ShardNotFound, FileNotFound, QueryFailed, SmudgeQueryPolicy, InvalidShard,
                   InvalidRange, InvalidArguments, MalformedData, HashMismatch, CompressionError,
                   HashParsing, ChunkHeaderParse, RuntimeError, TaskRuntime, TaskJoin>;

  template <typename V>
  requires std::is_constructible_v<Variant, V&&> CoreError(V&& v) : v_(std::forward<V>(v)) {}

  // Conversions of inner failures; each keeps the inner error whole.
  CoreError(IoError e) : v_(Io{std::move(e)}) {}
  CoreError(Lz4Error e) : v_(CompressionError{std::move(e)}) {}
  CoreError(DataHashError e) : v_(HashParsing{std::move(e)}) {}

  static CoreError invalid_shard(std::string_view message) {
    return InvalidShard{std::string(message)};
  }
  static CoreError malformed(std::string message) { return MalformedData{std::move(message)}; }

  // The display text.
  std::string to_string() const;
  // The variant name, followed by the payload's debug form in parentheses when it has one.
  std::string debug() const;

  // Display text of the wrapped inner error (Io, CompressionError, HashParsing, RuntimeError,
  // TaskRuntime, TaskJoin); nothing for the other variants.
  std::optional<std::string> source() const;
  // The wrapped error of RuntimeError, TaskRuntime and TaskJoin; null otherwise.
  const ForeignError* source_error() const;

  template <typename V>
  bool is() const {
    return std::holds_alternative<V>(v_);
  }
  template <typename V>
  const V* get_if() const {
    return std::get_if<V>(&v_);
  }
  const Variant& variant() const { return v_; }
  std::size_t index() const { return v_.index(); }

 private:
  Variant v_;
};

template <typename T>
using CoreResult = common::Result<T, CoreError>;

}  // namespace vek::core
