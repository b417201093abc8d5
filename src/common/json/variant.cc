/*
 * Decides which case of an enumeration a JSON value stands for. Named variants are looked up in a
 * list and given back as an index, untagged ones are found by trial, and tagged ones by scanning
 * for the tag. The last two rely on the reader's marks to go over the same text more than once.
 */
#include "common/json/variant.h"

#include "common/json/error.h"

namespace common::json {
namespace {

constexpr std::string_view kSingleKey = "map with a single key";
constexpr std::string_view kUnitVariant = "unit variant";

// Exact match; the first of equal names wins, and index is left alone when nothing matches.
bool find_name(std::span<const std::string_view> names, std::string_view name, std::size_t& index) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) {
      index = i;
      return true;
    }
  }
  return false;
}

// The value of the object form: null, or an empty object where the form allows it.
bool read_unit(Reader& r, const EnumForm& form) {
  auto kind = r.peek();
  if (!kind) return false;
  if (*kind == Kind::kObject && form.empty_object_as_unit) {
    // Telling an empty object from a filled one means opening it. A filled one is rewound to here,
    // so that the type error is reported on the object itself and not inside it.
    Reader::Mark start = r.mark();
    std::string key;
    if (!r.begin_object()) return false;
    if (!r.next_member(key)) return r.ok();
    r.reset(start);
    return r.invalid_type(kUnitVariant);
  }
  return r.read_null(kUnitVariant);
}

}  // namespace

bool read_variant_index(Reader& r, std::span<const std::string_view> names, std::size_t& index,
                        const EnumForm& form) {
  auto kind = r.peek();
  if (!kind) return false;
  if (*kind == Kind::kString) {
    std::string name;
    if (!r.read_string(name)) return false;
    if (!find_name(names, name, index)) return r.fail(text::unknown_variant(name, names));
    return true;
  }
  if (*kind == Kind::kObject && form.object_form) {
    std::string name;
    if (!r.begin_object()) return false;
    if (!r.next_member(name)) {
      if (!r.ok()) return false;
      return r.fail(text::invalid_value(text::kFoundMap, kSingleKey));
    }
    if (!find_name(names, name, index)) return r.fail_at_key(text::unknown_variant(name, names));
    if (!read_unit(r, form)) return false;
    // By now index is settled, so name can be reused to look for a second member.
    if (r.next_member(name)) return r.fail_at_key(text::invalid_value(text::kFoundMap, kSingleKey));
    return r.ok();
  }
  // Objects also end up here when the form does not accept them.
  if (form.wrong_type.empty()) return r.fail_at_next(std::string(text::kExpectedValue));
  return r.invalid_type(form.wrong_type);
}

bool read_untagged(Reader& r, std::string_view enum_name,
                   std::initializer_list<std::function<bool(Reader&)>> forms) {
  // Skipping the value once finds its end and lets malformed JSON fail with its own error before a
  // form is tried.
  const Reader::Mark start = r.mark();
  if (!r.skip_value()) return false;
  const Reader::Mark end = r.mark();
  for (const auto& form : forms) {
    r.reset(start);
    // A form's own success is not enough: one that returns true after reading just the 1 of [1,2]
    // stops short of the end and is passed over.
    if (form(r) && r.ok() && r.offset() == end.pos) return true;
  }
  // Moves past the value, so the error does not depend on where the last form stopped.
  r.reset(end);
  std::string message = "data did not match any variant of untagged enum ";
  message += enum_name;
  return r.fail(std::move(message));
}

bool peek_tag(Reader& r, std::string_view key, std::string_view expectation, std::string& tag) {
  auto kind = r.peek();
  if (!kind) return false;
  const Reader::Mark start = r.mark();
  if (*kind == Kind::kObject) {
    if (!r.begin_object()) return false;
    std::string name;
    bool found = false;
    // Goes on to the closing brace even after the tag is found, since a second tag may follow. For
    // {"x":1,"type":"a"} it skips x, reads a, and then rewinds to the opening brace. On failure
    // the reader is not rewound.
    while (r.next_member(name)) {
      if (name != key) {
        if (!r.skip_value()) return false;
        continue;
      }
      if (found) return r.fail_at_key(text::duplicate_field(key));
      found = true;
      if (!r.read_string(tag)) return false;
    }
    if (!r.ok()) return false;
    if (!found) return r.fail(text::missing_field(key));
    r.reset(start);
    return true;
  }
  if (*kind == Kind::kArray) {
    if (!r.begin_array()) return false;
    if (!r.next_element()) {
      if (!r.ok()) return false;
      return r.fail(text::invalid_length(0, expectation));
    }
    if (!r.read_string(tag)) return false;
    r.reset(start);
    return true;
  }
  return r.invalid_type(expectation);
}

}  // namespace common::json
