// Enumerations in JSON: variants named by text, untagged alternatives and internally tagged
// records.
//
// Named variants (read_enum): the value is the variant's name as a string, exact and
// case-sensitive, or, in the object form, an object whose single member is named by the
// variant and holds null. An unknown name fails with "unknown variant `x`, expected `a` or
// `b`" (one_of in error.h lists the names). Other values fail as EnumForm says.
//
//   enum class Phase { kIdle, kBusy };
//   bool read_json(json::Reader& r, Phase& out) {
//     static constexpr json::Variant<Phase> kPhases[] = {{"idle", Phase::kIdle},
//                                                        {"busy", Phase::kBusy}};
//     return json::read_enum(r, out, kPhases);
//   }
//
// Untagged alternatives (read_untagged): the value is read whole first (a syntax error stays
// a syntax error), then each form is tried on it in turn; the first that reads all of it is
// taken. When none does: "data did not match any variant of untagged enum <Name>".
//
// Internally tagged records (peek_tag): an object whose member `key` (e.g. "type") names the
// case, beside the case's own members, or an array whose first element is the tag. peek_tag
// finds the tag without consuming the value; the caller then reads the case's members with a
// Record marked tagged(key).
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "common/json/reader.h"

namespace common::json {

struct EnumForm {
  // Expectation named when the value is neither a string nor an accepted object, as in
  // "invalid type: integer `5`, expected <wrong_type>". Empty: such values fail with the
  // syntax error "expected value".
  std::string_view wrong_type;
  // The object form {"name": null} is accepted. An object with no member or with more than
  // one fails with "invalid value: map, expected map with a single key"; a member value other
  // than null with "invalid type: <found>, expected unit variant".
  bool object_form = true;
  // In the object form an empty object is accepted in place of null.
  bool empty_object_as_unit = false;
};

// Reads a variant name; `index` is its position in `names`.
bool read_variant_index(Reader& r, std::span<const std::string_view> names, std::size_t& index,
                        const EnumForm& form = {});

template <typename E>
struct Variant {
  std::string_view name;
  E value;
};

template <typename E, std::size_t N>
bool read_enum(Reader& r, E& out, const Variant<E> (&variants)[N], const EnumForm& form = {}) {
  std::array<std::string_view, N> names;
  for (std::size_t i = 0; i < N; ++i) names[i] = variants[i].name;
  std::size_t index = 0;
  if (!read_variant_index(r, names, index, form)) return false;
  out = variants[index].value;
  return true;
}

// Tries `forms` in order on the next value. A form reads it with the reader it is given and
// returns true when the value fits; a form that fails leaves no error behind, but it may have
// written into its targets, so forms should read into their own locals.
bool read_untagged(Reader& r, std::string_view enum_name,
                   std::initializer_list<std::function<bool(Reader&)>> forms);

// Reads the tag of an internally tagged value without consuming the value. In an object the
// member `key` must be present once ("missing field `type`", "duplicate field `type`") and a
// string; in an array the first element must be a string. Any other value fails with
// "invalid type: <found>, expected <expectation>" (e.g. "internally tagged enum Event").
bool peek_tag(Reader& r, std::string_view key, std::string_view expectation, std::string& tag);

}  // namespace common::json
