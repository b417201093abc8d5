// Result<T, E>: a value or an error, for operations whose failures are values.
//
// A Result holds exactly one of the two. Reading the side that is not held is a
// programming error and stops the process with a fatal invariant message.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/fatal.h"

namespace common {

// Wraps an error so that Result<T, E> can be built from it unambiguously,
// even when T and E are the same type.
template <typename E>
struct Err {
  E error;
};

template <typename E>
Err<std::decay_t<E>> err(E&& e) {
  return Err<std::decay_t<E>>{std::forward<E>(e)};
}

template <typename T, typename E>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  // A value built in place from `args`.
  template <typename... Args>
  explicit Result(std::in_place_t, Args&&... args)
      : v_(std::in_place_index<0>, std::forward<Args>(args)...) {}
  template <typename F>
  requires std::is_constructible_v<E, F&&> Result(Err<F> e)
      : v_(std::in_place_index<1>, E(std::move(e.error))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    if (!ok()) fatal("Result::value() called on an error");
    return std::get<0>(v_);
  }
  const T& value() const& {
    if (!ok()) fatal("Result::value() called on an error");
    return std::get<0>(v_);
  }
  T&& value() && {
    if (!ok()) fatal("Result::value() called on an error");
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & {
    if (ok()) fatal("Result::error() called on a value");
    return std::get<1>(v_);
  }
  const E& error() const& {
    if (ok()) fatal("Result::error() called on a value");
    return std::get<1>(v_);
  }
  E&& error() && {
    if (ok()) fatal("Result::error() called on a value");
    return std::get<1>(std::move(v_));
  }

  T value_or(T fallback) const& { return ok() ? std::get<0>(v_) : std::move(fallback); }

 private:
  std::variant<T, E> v_;
};

// Result of an operation that yields nothing on success. E need not be
// default-constructible.
template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  template <typename F>
    requires std::is_constructible_v<E, F&&>
  Result(Err<F> e) : e_(std::in_place, std::move(e.error)) {}

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }

  const E& error() const& {
    if (ok()) fatal("Result::error() called on a value");
    return *e_;
  }
  E&& error() && {
    if (ok()) fatal("Result::error() called on a value");
    return std::move(*e_);
  }

 private:
  std::optional<E> e_;
};

}  // namespace common
