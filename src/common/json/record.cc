/*
 * Fills the members declared on a Record from one JSON value and reports each mismatch on the
 * reader. read() peeks at the kind of value and hands over to the object or the array path. Both
 * walk the same member list: the object path matches by name and marks members as seen, the array
 * path goes by declaration order. The seen marks are not cleared, so a Record serves for one read.
 */
#include "common/json/record.h"

namespace common::json {

std::string Record::stem() const {
  if (stem_) return std::string(*stem_);
  std::string out = "struct ";
  out += name_;
  return out;
}

std::vector<std::string_view> Record::keys() const {
  std::vector<std::string_view> out;
  out.reserve(members_.size());
  for (const Member& m : members_) out.push_back(m.key);
  return out;
}

bool Record::read() {
  auto kind = r_.peek();
  if (!kind) return false;
  if (*kind == Kind::kObject) return read_object();
  if (*kind == Kind::kArray && positional_) return read_array();
  return r_.invalid_type(stem());
}

bool Record::read_object() {
  if (!r_.begin_object()) return false;
  std::string key;
  while (r_.next_member(key)) {
    // Tested before the members, so a member declared under the tag's name would never be filled.
    if (tag_ && key == *tag_) {
      if (!r_.skip_value()) return false;
      continue;
    }
    Member* member = nullptr;
    for (Member& m : members_) {
      if (m.key == key) {
        member = &m;
        break;
      }
    }
    if (member == nullptr) {
      if (deny_unknown_) return r_.fail_at_key(text::unknown_field(key, keys()));
      if (!r_.skip_value()) return false;
      continue;
    }
    // Tested before the value is read, so the target keeps the first value.
    if (member->seen) return r_.fail_at_key(text::duplicate_field(member->key));
    member->seen = true;
    if (!member->read(r_)) return false;
  }
  // The loop ends both at the closing brace and on an error; without this test a broken object
  // could be reported as a missing field.
  if (!r_.ok()) return false;
  for (const Member& m : members_) {
    if (!m.seen && m.presence == Presence::kRequired) return r_.fail(text::missing_field(m.key));
  }
  return true;
}

bool Record::read_array() {
  if (!r_.begin_array()) return false;
  const std::size_t count = members_.size();
  if (tag_) {
    if (!r_.next_element()) {
      if (!r_.ok()) return false;
      return r_.fail(text::invalid_length(0, text::with_elements(stem(), count)));
    }
    if (!r_.skip_value()) return false;
  }
  std::size_t read = 0;
  for (; read < count; ++read) {
    if (!r_.next_element()) break;
    if (!members_[read].read(r_)) return false;
  }
  if (!r_.ok()) return false;
  // With a required, b defaulted and c optional, [1] stops at read = 1: b passes, c fails with
  // invalid length 2.
  if (read < count) {
    // The closing bracket came early: what is left must have defaults.
    for (std::size_t i = read; i < count; ++i) {
      if (members_[i].presence != Presence::kDefaulted) {
        return r_.fail(text::invalid_length(i, text::with_elements(stem(), count)));
      }
    }
    return true;
  }
  if (!r_.next_element()) return r_.ok();
  if (!surplus_length_) return r_.fail_at_next(std::string(text::kTrailingCharacters));
  // For two members and five values the loop counts 3, 4, 5; its first pass takes the element
  // already announced above.
  std::size_t total = count;
  do {
    ++total;
    if (!r_.skip_value()) return false;
  } while (r_.next_element());
  if (!r_.ok()) return false;
  return r_.fail(text::invalid_length(total, text::with_elements(stem(), count)));
}

}  // namespace common::json
