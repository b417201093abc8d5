// OpError: the error of an op. A value that owns its texts; each variant has a
// fixed display text. Copies share an `Other` payload, which is immutable.
//
// Converting to and from the runtime's error keeps a failure's code, attribution
// class and argument URN wherever either side has them: a classified runtime
// error (or a stream error holding a remote error) becomes `Classified`, and
// `Classified` and `Failure` go back as a classified runtime error. Everything
// else travels as its display text.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "ops/failure.h"
#include "trevik/runtime_error.h"

namespace ops {

// An error of some other module carried whole inside an OpError. Implementations
// are immutable after construction, so they may be shared between threads.
class AnyError {
 public:
  virtual ~AnyError() = default;
  virtual std::string to_string() const = 0;
};

template <typename E>
class AnyErrorOf final : public AnyError {
 public:
  explicit AnyErrorOf(E error) : error_(std::move(error)) {}
  std::string to_string() const override { return error_.to_string(); }
  const E& error() const { return error_; }

 private:
  const E error_;
};

class OpError {
 public:
  // "Op execution failed: {}".
  struct ExecutionFailed {
    std::string text;
  };
  // "Op timeout after {}ms".
  struct Timeout {
    uint64_t millis = 0;
  };
  // A wet-context lookup failed. "Context error: {}".
  struct Context {
    std::string text;
  };
  // "Batch op failed: {}".
  struct BatchFailed {
    std::string text;
  };
  // Displayed as its `message` alone; reported with its `reason`.
  using Failure = ops::Failure;
  // "Op aborted: {}".
  struct Aborted {
    std::string text;
  };
  // "Trigger error: {}".
  struct Trigger {
    std::string text;
  };
  // A failure with its own code and attribution. "{code}: {message}".
  struct Classified {
    std::string code;
    AttributionClass attribution_class = AttributionClass::Internal;
    std::string message;
    std::optional<std::string> arg_urn;  // media URN of the argument concerned
  };
  // Another module's error, displayed by its own text unchanged.
  struct Other {
    std::shared_ptr<const AnyError> error;
  };
  using Variant = std::variant<ExecutionFailed, Timeout, Context, BatchFailed, Failure, Aborted,
                               Trigger, Classified, Other>;

  template <typename V>
  requires std::is_constructible_v<Variant, V&&> OpError(V v) : v_(std::move(v)) {}

  // The runtime's error as an op error (consumed): `Classified` keeps its code,
  // class, message and argument URN; a `Stream` error holding a remote error
  // becomes `Classified` with the remote fields; anything else becomes
  // `ExecutionFailed` with the runtime error's display text. Implicit, so that an
  // op can return a runtime error where an op error is expected.
  OpError(trevik::RuntimeError error);

  static OpError execution_failed(std::string text) { return ExecutionFailed{std::move(text)}; }
  static OpError timeout(uint64_t millis) { return Timeout{millis}; }
  static OpError context(std::string text) { return Context{std::move(text)}; }
  static OpError batch_failed(std::string text) { return BatchFailed{std::move(text)}; }
  static OpError failure(Failure f) { return OpError(std::move(f)); }
  static OpError aborted(std::string text) { return Aborted{std::move(text)}; }
  static OpError trigger(std::string text) { return Trigger{std::move(text)}; }
  static OpError classified(std::string code, AttributionClass cls, std::string message,
                            std::optional<std::string> arg_urn = std::nullopt) {
    return Classified{std::move(code), cls, std::move(message), std::move(arg_urn)};
  }
  // Wraps any error value that has `std::string to_string() const`.
  template <typename E>
  requires requires(const E& e) {
    { e.to_string() } -> std::convertible_to<std::string>;
  }
  static OpError other(E error) {
    return Other{std::make_shared<const AnyErrorOf<E>>(std::move(error))};
  }

  const Variant& variant() const { return v_; }
  template <typename V>
  bool is() const {
    return std::holds_alternative<V>(v_);
  }
  template <typename V>
  const V* get() const {
    return std::get_if<V>(&v_);
  }
  // The error wrapped by other(), when it is an E.
  template <typename E>
  const E* other_as() const {
    const Other* o = get<Other>();
    if (o == nullptr) return nullptr;
    const auto* typed = dynamic_cast<const AnyErrorOf<E>*>(o->error.get());
    return typed == nullptr ? nullptr : &typed->error();
  }

  // The display text of the variant table above.
  std::string to_string() const;
  // The text an ERR frame carries as its message: `reason` of a Failure, the
  // `message` of a Classified error (without its code), the display text of any
  // other variant.
  std::string failure_reason() const;
  // The runtime error that a failed op becomes: `Classified` and `Failure` give a
  // classified runtime error with their code, class, argument URN and
  // failure_reason() as message; any other variant gives a handler error with
  // the display text.
  trevik::RuntimeError to_runtime_error() const;

 private:
  Variant v_;
};

inline std::ostream& operator<<(std::ostream& os, const OpError& e) { return os << e.to_string(); }

}  // namespace ops
