// ChunkCacheError: the error of the chunk cache, kept for its display texts.
#pragma once

#include <string>
#include <variant>

namespace vek::api {

class ChunkCacheError {
 public:
  struct General {
    std::string message;
  };
  struct IO {
    std::string message;  // the I/O error's text
  };
  struct Parse {
    std::string message;
  };
  struct BadRange {};
  struct CacheEmpty {};
  struct Infallible {};
  struct LockPoison {};
  struct InvalidArguments {};
  // The payload, when there is one, is never shown.
  struct RuntimeError {
    std::string detail;
  };

  using Variant = std::variant<General, IO, Parse, BadRange, CacheEmpty, Infallible, LockPoison,
                               InvalidArguments, RuntimeError>;

  template <typename V>
  requires std::is_constructible_v<Variant, V&&> ChunkCacheError(V&& v) : v_(std::forward<V>(v)) {}

  std::string to_string() const;
  std::size_t index() const { return v_.index(); }

 private:
  Variant v_;
};

}  // namespace vek::api
