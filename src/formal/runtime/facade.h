// facade::take: turns an owned Tarn result into a native value and releases
// the Tarn value (from_tarn, then dec). The road by which every formal wrapper
// returns its result.
#pragma once

#include <optional>
#include <string>

#include "formal/runtime/backend.h"
#include "formal/runtime/tarn_type.h"

namespace formal::runtime::facade {

template <typename T>
T take(Obj o) {
  T value = TarnType<T>::from_tarn(o);
  NativeBackend::dec(o);
  return value;
}

// Optional optional text: boxed -> absent; a constructor whose field is boxed
// -> present but absent; otherwise the present text.
using OptionalOptionalText = std::optional<std::optional<std::string>>;

}  // namespace formal::runtime::facade
