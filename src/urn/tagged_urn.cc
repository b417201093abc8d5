/*
 * Implements tagged URNs as a lowercased prefix, an ordered tag map and a matching form derived
 * from both. Changes work on a tag map and end in assemble(), which rebuilds the form so that it
 * agrees with the tags. The refinement queries check the prefixes and then run on the prepared
 * forms, while printing, ordering and deltas read the map. Failures such as differing prefixes
 * come back as error results; broken internal assumptions are fatal.
 */
#include "urn/tagged_urn.h"

#include "common/fatal.h"
#include "formal/generated/tagged_urn_exec.h"
#include "urn/tag_grammar.h"
#include "urn/unicode.h"

namespace urn {

namespace {

// The key comes straight from the caller, so it is made valid UTF-8 before it enters the message.
TaggedUrnError empty_value_given(std::string_view key) {
  return TaggedUrnError::empty_tag_component("empty value for key '" + unicode::to_valid_utf8(key) +
                                             "' (use '*' for wildcard)");
}

std::vector<std::pair<std::string, Constraint>> constraint_list(const TagMap& tags) {
  std::vector<std::pair<std::string, Constraint>> out;
  out.reserve(tags.size());
  // Keeps the map's key order, which the matching form built from this list depends on.
  for (const auto& [key, stored] : tags) out.emplace_back(key, constraint_of(stored));
  return out;
}

}  // namespace

TaggedUrn TaggedUrn::assemble(std::string prefix, TagMap tags) {
  // Must run before the moves below, since it still reads `prefix` and `tags`.
  auto exec = formal::tagged_urn::exec::make(prefix, constraint_list(tags));
  // A tag map's keys are strictly increasing by construction.
  if (!exec) common::fatal("a tag map's keys are strictly increasing");
  return TaggedUrn(std::move(prefix), std::move(tags), std::move(*exec));
}

TaggedUrn TaggedUrn::create(std::string_view prefix, TagMap tags) {
  TagMap lowered;
  // Iterating in key order and overwriting makes the later key win a collision.
  for (auto& [key, value] : tags) {
    unicode::make_valid_utf8(value);
    // Lowercasing can merge keys: for "A"=1 and "a"=2, "A" sorts first, so 2 overwrites 1. The end
    // position is merely a hint; if lowercasing changes the order, the entry still lands in its
    // right place.
    lowered.insert_or_assign(lowered.end(), unicode::to_lower(key), std::move(value));
  }
  return assemble(unicode::to_lower(prefix), std::move(lowered));
}

std::optional<std::string> TaggedUrn::get_tag(std::string_view key) const {
  const auto it = tags_.find(unicode::to_lower(key));
  if (it == tags_.end()) return std::nullopt;
  // Hands out a copy of the stored text, markers and operators included: a tag written ?k yields
  // "?".
  return it->second;
}

std::vector<std::pair<std::string, Constraint>> TaggedUrn::constraints() const {
  return constraint_list(tags_);
}

common::Result<TaggedUrn, TaggedUrnError> TaggedUrn::with_tag(std::string_view key,
                                                              std::string_view value) const& {
  // The temporary copy selects the overload for consumed URNs, so the copy is changed and this
  // object stays as it was.
  return TaggedUrn(*this).with_tag(key, value);
}

common::Result<TaggedUrn, TaggedUrnError> TaggedUrn::with_tag(std::string_view key,
                                                              std::string_view value) && {
  // Tested before anything is moved out, so a refused call leaves even a consumable URN intact.
  if (value.empty()) return common::err(empty_value_given(key));
  TagMap tags = std::move(tags_);
  exec_.reset();  // the consumed URN's form goes now, not when the husk is dropped
  tags.insert_or_assign(unicode::to_lower(key), unicode::to_valid_utf8(value));
  return assemble(std::move(prefix_), std::move(tags));
}

common::Result<TaggedUrnCoordinateDelta, TaggedUrnError> TaggedUrn::delta_from(
    const TaggedUrn& base) const {
  if (prefix_ != base.prefix_) {
    return common::err(TaggedUrnError::prefix_mismatch(base.prefix_, prefix_));
  }
  TaggedUrnCoordinateDelta delta;
  delta.prefix = prefix_;
  // One merge walk over both key-ordered maps; entries are appended in key order.
  auto t = tags_.begin();
  auto b = base.tags_.begin();
  while (t != tags_.end() || b != base.tags_.end()) {
    // The smaller key exists on one side alone: here it is new in this URN, in the next branch it
    // was dropped from `base`. The end tests come first because an end iterator must not be read.
    if (b == base.tags_.end() || (t != tags_.end() && t->first < b->first)) {
      delta.added.emplace_hint(delta.added.end(), *t++);
    } else if (t == tags_.end() || b->first < t->first) {
      delta.removed.emplace_hint(delta.removed.end(), *b++);
    } else {
      // A changed value is recorded on both sides. With this URN {a=1, b=2} and base {a=1, b=3,
      // c=4}, the result is added {b=2} and removed {b=3, c=4}.
      if (t->second != b->second) {
        delta.removed.emplace_hint(delta.removed.end(), *b);
        delta.added.emplace_hint(delta.added.end(), *t);
      }
      ++t;
      ++b;
    }
  }
  return delta;
}

common::Result<TaggedUrn, TaggedUrnError> TaggedUrn::apply_delta(
    const TaggedUrnCoordinateDelta& delta) const {
  if (prefix_ != delta.prefix) {
    return common::err(TaggedUrnError::prefix_mismatch(delta.prefix, prefix_));
  }
  TagMap tags = tags_;
  // Removal goes by key and ignores the recorded value; a key that is not there is skipped. It
  // must precede the additions, because a changed key is in both maps and would otherwise lose its
  // new value.
  for (const auto& entry : delta.removed) tags.erase(entry.first);
  for (const auto& [key, value] : delta.added) {
    tags.insert_or_assign(unicode::to_valid_utf8(key), unicode::to_valid_utf8(value));
  }
  return assemble(prefix_, std::move(tags));
}

common::Result<bool, TaggedUrnError> TaggedUrn::conforms_to(const TaggedUrn& pattern) const {
  if (prefix_ != pattern.prefix_) {
    // The pattern's prefix is reported as the expected one, this URN's as the actual one.
    return common::err(TaggedUrnError::prefix_mismatch(pattern.prefix_, prefix_));
  }
  return formal::tagged_urn::exec::refines(exec_, pattern.exec_);
}

common::Result<bool, TaggedUrnError> TaggedUrn::accepts(const TaggedUrn& instance) const {
  // The roles swap, so in a prefix mismatch this URN, now the pattern, supplies the expected
  // prefix.
  return instance.conforms_to(*this);
}

common::Result<bool, TaggedUrnError> TaggedUrn::is_equivalent(const TaggedUrn& other) const {
  if (prefix_ != other.prefix_) {
    // Neither side is the pattern here; this URN's prefix is reported as expected.
    return common::err(TaggedUrnError::prefix_mismatch(prefix_, other.prefix_));
  }
  return formal::tagged_urn::exec::equivalent(exec_, other.exec_);
}

common::Result<bool, TaggedUrnError> TaggedUrn::is_comparable(const TaggedUrn& other) const {
  if (prefix_ != other.prefix_) {
    return common::err(TaggedUrnError::prefix_mismatch(prefix_, other.prefix_));
  }
  return formal::tagged_urn::exec::comparable(exec_, other.exec_);
}

common::Result<bool, TaggedUrnError> TaggedUrn::satisfies(const TaggedUrn& pattern) const {
  if (prefix_ != pattern.prefix_) {
    return common::err(TaggedUrnError::prefix_mismatch(pattern.prefix_, prefix_));
  }
  // Differs from conforms_to in the closed form of the check, where a key this instance lacks
  // counts as absent.
  return formal::tagged_urn::exec::refines_closed(exec_, pattern.exec_);
}

std::string TaggedUrn::to_string() const {
  std::string out = prefix_;
  out.push_back(':');
  bool first = true;
  for (const auto& [key, stored] : tags_) {
    // Separators go between tags, so a URN without tags prints as the prefix and colon, such as
    // "media:".
    if (!first) out.push_back(';');
    first = false;
    grammar::append_tag(out, key, stored);
  }
  return out;
}

std::strong_ordering operator<=>(const TaggedUrn& a, const TaggedUrn& b) {
  // The prefix decides first; equal prefixes fall through to comparing the maps entry by entry,
  // key before value. The matching form takes no part, being derived from these two.
  if (auto c = a.prefix_ <=> b.prefix_; c != 0) return c;
  return a.tags_ <=> b.tags_;
}

std::ostream& operator<<(std::ostream& out, const TaggedUrn& urn) { return out << urn.to_string(); }

}  // namespace urn
