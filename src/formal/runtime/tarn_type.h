// TarnType<T>: conversions between a native type and its Tarn representation.
//
//   static Obj into_tarn(T value)   consumes the native value, returns an
//                                   owned Tarn object
//   static T from_tarn(Obj o)       reads a borrowed Tarn object; o is not
//                                   released
//
// Specialisations here: text (std::string), std::optional<T>, std::pair<A, B>
// and List<T> for any T that has a TarnType. Nat is in native_nat.h. Mirror
// types of formal models add their own specialisations; List and optional
// then work for them unchanged.
//
// Representations: list = boxed 0 (empty) or constructor 1 (head, tail);
// option = boxed 0 (absent) or constructor 1 (value); pair = constructor 0
// (first, second); text = string object.
//
// Objects are built single-threaded on the calling thread. A from_tarn that
// meets a constructor tag it does not know calls invalid_constructor_tag.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "formal/runtime/backend.h"

namespace formal::runtime {

template <typename T>
struct TarnType;

template <typename T>
Obj into_tarn(T value) {
  return TarnType<T>::into_tarn(std::move(value));
}

template <typename T>
T from_tarn(Obj o) {
  return TarnType<T>::from_tarn(o);
}

// Ends the process with the internal panic
// "invalid constructor tag <tag> for <type_name>", where type_name is the
// Tarn type's full name (for example "Kestrane.Trevik.Credit.Gate").
[[noreturn]] void invalid_constructor_tag(unsigned tag, std::string_view type_name);

// The native ordered list that mirrors a Tarn list.
template <typename T>
using List = std::vector<T>;

// Native text carries no UTF-8 guarantee, so invalid sequences become U+FFFD
// (valid text is not copied an extra time) and Tarn strings stay valid UTF-8.
template <>
struct TarnType<std::string> {
  static Obj into_tarn(std::string value) { return tarn_mk_string_from_bytes(value); }
  static std::string from_tarn(Obj o) { return std::string(string_view_of(o)); }
};

template <typename T>
struct TarnType<std::optional<T>> {
  static Obj into_tarn(std::optional<T> value) {
    if (!value) return box(0);
    Obj o = NativeBackend::alloc_ctor(1, 1, 0);
    ctor_set(o, 0, TarnType<T>::into_tarn(std::move(*value)));
    return o;
  }
  static std::optional<T> from_tarn(Obj o) {
    if (is_scalar(o)) return std::nullopt;
    return TarnType<T>::from_tarn(ctor_get(o, 0));
  }
};

template <typename A, typename B>
struct TarnType<std::pair<A, B>> {
  static Obj into_tarn(std::pair<A, B> value) {
    Obj o = NativeBackend::alloc_ctor(0, 2, 0);
    ctor_set(o, 0, TarnType<A>::into_tarn(std::move(value.first)));
    ctor_set(o, 1, TarnType<B>::into_tarn(std::move(value.second)));
    return o;
  }
  static std::pair<A, B> from_tarn(Obj o) {
    A first = TarnType<A>::from_tarn(ctor_get(o, 0));
    return {std::move(first), TarnType<B>::from_tarn(ctor_get(o, 1))};
  }
};

template <typename T>
struct TarnType<std::vector<T>> {
  // Built from the last element to the first, so each cell's tail exists
  // before the cell and nothing is patched afterwards.
  static Obj into_tarn(std::vector<T> list) {
    Obj acc = box(0);
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
      Obj cell = NativeBackend::alloc_ctor(1, 2, 0);
      ctor_set(cell, 0, TarnType<T>::into_tarn(std::move(*it)));
      ctor_set(cell, 1, acc);
      acc = cell;
    }
    return acc;
  }
  // The cells' tags are not tested.
  static std::vector<T> from_tarn(Obj o) {
    std::vector<T> out;
    while (!is_scalar(o)) {
      out.push_back(TarnType<T>::from_tarn(ctor_get(o, 0)));
      o = ctor_get(o, 1);
    }
    return out;
  }
};

}  // namespace formal::runtime
