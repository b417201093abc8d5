// The two contexts that an op is performed with.
//
// WetContext holds the shared values that the runtime hands to an op, the request
// above all (key "request"). The caller of perform() owns it and lends it to one
// op at a time; the values in it are reference-counted and may outlive it.
//
// DryContext holds static settings. The runtime always passes a fresh one and
// the ops of this cartridge do not read it.
#pragma once

#include <concepts>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>

#include "common/result.h"
#include "ops/error.h"

namespace ops {

// The fully qualified name of a type as the compiler's demangler writes it,
// e.g. "trevik::MessageId".
std::string demangled_type_name(const std::type_info& type);

// A type that names itself in context errors declares its name as
//   static constexpr std::string_view kWetTypeName = "...";
template <typename T>
concept HasWetTypeName = requires {
  { T::kWetTypeName } -> std::convertible_to<std::string_view>;
};

// The name that a type-mismatch error gives for T: its declared kWetTypeName, or
// its demangled name.
template <typename T>
std::string wet_type_name() {
  if constexpr (HasWetTypeName<T>) {
    return std::string(std::string_view(T::kWetTypeName));
  } else {
    return demangled_type_name(typeid(T));
  }
}

// "Required wet context reference '{key}' not found".
std::string wet_not_found_text(std::string_view key);
// "Type mismatch for wet context reference '{key}': expected type '{type}', but
// found a different type".
std::string wet_type_mismatch_text(std::string_view key, std::string_view type_name);

class WetContext {
 public:
  WetContext() = default;

  // Stores `value` under `key`, replacing (and releasing) an earlier value
  // there. Values are typed by T exactly; a null value is a programming error and
  // stops the process.
  template <typename T>
  void insert_arc(std::string key, std::shared_ptr<T> value) {
    static_assert(!std::is_const_v<T> && !std::is_volatile_v<T>,
                  "wet context values are stored and looked up by their unqualified type");
    if (value == nullptr) null_value(key);
    values_.insert_or_assign(std::move(key), Entry{std::move(value), std::type_index(typeid(T))});
  }

  // The value under `key` as a shared T (the context keeps its own reference),
  // or OpError::Context with the not-found or the type-mismatch text.
  template <typename T>
  common::Result<std::shared_ptr<T>, OpError> get_required(const std::string& key) const {
    static_assert(!std::is_const_v<T> && !std::is_volatile_v<T>,
                  "wet context values are stored and looked up by their unqualified type");
    auto it = values_.find(key);
    if (it == values_.end()) return common::err(OpError::context(wet_not_found_text(key)));
    if (it->second.type != std::type_index(typeid(T))) {
      return common::err(OpError::context(wet_type_mismatch_text(key, wet_type_name<T>())));
    }
    return std::static_pointer_cast<T>(it->second.value);
  }

 private:
  struct Entry {
    std::shared_ptr<void> value;
    std::type_index type;
  };

  [[noreturn]] static void null_value(const std::string& key);

  std::unordered_map<std::string, Entry> values_;
};

// Static settings of an op. `label` and `flag` have no meaning in this cartridge.
struct DryContext {
  std::unordered_map<std::string, nlohmann::json> values;
  std::optional<std::string> label;
  bool flag = false;
};

}  // namespace ops
