// Typed reading: read_json(reader, value) for the built-in value types, and whole documents.
//
// read_json is the one customisation point of the JSON layer. Each overload reads the next
// value into its target and returns false on failure (the error is in the reader; the target
// may be partly written). A record type gets its reader by declaring
//   bool read_json(common::json::Reader& r, MyRecord& out);
// in its own namespace (usually a few lines over json::Record, see record.h); containers of
// it then read too, since every call goes through argument-dependent lookup.
//
// Built in: bool ("a boolean"), std::string ("a string"), the integer types (range-checked,
// expectations "u8" ... "u64", "i8" ... "i64"), double ("f64", any number), std::optional<T>
// (null is nothing, anything else is a T), std::vector<T> ("a sequence"), and maps keyed by
// text, std::map and std::unordered_map ("a map"; a repeated name keeps its last value).
// Free JSON values (nlohmann::json) are in value.h.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/json/error.h"
#include "common/json/reader.h"
#include "common/result.h"

namespace common::json {

bool read_json(Reader& r, bool& out);
bool read_json(Reader& r, std::string& out);
bool read_json(Reader& r, double& out);

// The expectation text of an integer type: "u8", "u16", "u32", "u64", "i8", ... "i64".
template <std::integral T>
constexpr std::string_view integer_name() {
  constexpr bool kSigned = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1:
      return kSigned ? "i8" : "u8";
    case 2:
      return kSigned ? "i16" : "u16";
    case 4:
      return kSigned ? "i32" : "u32";
    default:
      return kSigned ? "i64" : "u64";
  }
}

template <std::integral T>
requires(!std::same_as<T, bool>) bool read_json(Reader& r, T& out) {
  if constexpr (std::is_signed_v<T>) {
    std::int64_t v;
    if (!r.read_signed(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                       integer_name<T>())) {
      return false;
    }
    out = static_cast<T>(v);
  } else {
    std::uint64_t v;
    if (!r.read_unsigned(v, std::numeric_limits<T>::max(), integer_name<T>())) return false;
    out = static_cast<T>(v);
  }
  return true;
}

template <typename T>
bool read_json(Reader& r, std::optional<T>& out) {
  auto kind = r.peek();
  if (!kind) return false;
  if (*kind == Kind::kNull) {
    out.reset();
    return r.read_null();
  }
  out.emplace();
  return read_json(r, *out);
}

template <typename T, typename A>
bool read_json(Reader& r, std::vector<T, A>& out) {
  if (!r.begin_array()) return false;
  out.clear();
  while (r.next_element()) {
    if (!read_json(r, out.emplace_back())) return false;
  }
  return r.ok();
}

namespace detail {

template <typename Map>
bool read_text_map(Reader& r, Map& out) {
  if (!r.begin_object()) return false;
  out.clear();
  std::string key;
  while (r.next_member(key)) {
    typename Map::mapped_type value{};
    if (!read_json(r, value)) return false;
    out.insert_or_assign(key, std::move(value));
  }
  return r.ok();
}

}  // namespace detail

template <typename T, typename C, typename A>
bool read_json(Reader& r, std::map<std::string, T, C, A>& out) {
  return detail::read_text_map(r, out);
}

template <typename T, typename H, typename E, typename A>
bool read_json(Reader& r, std::unordered_map<std::string, T, H, E, A>& out) {
  return detail::read_text_map(r, out);
}

// Reads one whole document: a T followed by nothing but white space. The reader of T is
// read_json(Reader&, T&), or `read` (called as read(reader, value) -> bool) when given.
template <typename T, typename F>
common::Result<T, Error> read_document(std::string_view text, F&& read) {
  Reader r(text);
  // Read in its place in the answer: a value read into a local and moved out of it would leave
  // a moved-from T to destroy, whose strings g++ 12 takes for possibly uninitialized.
  common::Result<T, Error> answer(std::in_place);
  if (!read(r, answer.value()) || !r.finish()) answer = common::err(r.error());
  return answer;
}

template <typename T>
common::Result<T, Error> read_document(std::string_view text) {
  return read_document<T>(text, [](Reader& r, T& value) { return read_json(r, value); });
}

inline std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

template <typename T>
common::Result<T, Error> read_document(std::span<const std::uint8_t> bytes) {
  return read_document<T>(as_text(bytes));
}

template <typename T, typename F>
common::Result<T, Error> read_document(std::span<const std::uint8_t> bytes, F&& read) {
  return read_document<T>(as_text(bytes), std::forward<F>(read));
}

}  // namespace common::json
