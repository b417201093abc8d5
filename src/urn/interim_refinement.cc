/*
 * Decides refinement key by key from stored tag values. Both public entry points compare the
 * prefixes first, then share one walk over the pattern's tags that turns the two stored values of
 * a key into constraints and hands them to tag_match. They differ in a single flag, which sets how
 * a key missing from the instance is read.
 */
#include "urn/interim_refinement.h"

#include <optional>
#include <string_view>

namespace urn::interim {

namespace {

using Kind = Constraint::Kind;

// The view points into the map's own string, so it holds while that entry is unchanged. A missing
// key gives nullopt, which stays distinct from a stored empty text.
std::optional<std::string_view> lookup(const TagMap& tags, const std::string& key) {
  const auto it = tags.find(key);
  if (it == tags.end()) return std::nullopt;
  return it->second;
}

// Walks the union of both key sets; `closed` reads a key missing from the instance as
// Absent.
bool refines(const TaggedUrn& instance, const TaggedUrn& pattern, bool closed) {
  for (const auto& [key, stored] : pattern.tags()) {
    Constraint mine = constraint_of(lookup(instance.tags(), key));
    // constraint_of gives NoConstraint just for a missing key, so this test finds exactly those.
    // For the pattern !k and an instance without k, the open world compares NoConstraint with
    // Absent and fails, while the closed world compares Absent with Absent and succeeds.
    if (closed && mine.kind() == Kind::NoConstraint) mine = Constraint::absent();
    if (!tag_match(mine, constraint_of(stored))) return false;
  }
  // Keys only the instance holds meet NoConstraint in the pattern, which allows anything.
  return true;
}

}  // namespace

bool tag_match(const Constraint& i, const Constraint& p) {
  switch (p.kind()) {
    case Kind::NoConstraint:
    case Kind::AnyOrAbsent:
      return true;
    case Kind::AbsentOrNot:
      // For the pattern k?=v, an instance k=w passes and k=v fails. An instance k!=w fails too,
      // since it still allows v; a negated constraint must exclude the same value.
      return i.kind() == Kind::Absent || (i.kind() == Kind::Exact && i.value() != p.value()) ||
             (i.kind() == Kind::AbsentOrNot && i.value() == p.value()) ||
             (i.kind() == Kind::PresentNot && i.value() == p.value());
    case Kind::Present:
      return i.kind() == Kind::Present || i.kind() == Kind::PresentNot || i.kind() == Kind::Exact;
    case Kind::PresentNot:
      // Same value rules as AbsentOrNot, but an instance that allows absence is refused.
      return (i.kind() == Kind::Exact && i.value() != p.value()) ||
             (i.kind() == Kind::PresentNot && i.value() == p.value());
    case Kind::Exact:
      return i.kind() == Kind::Exact && i.value() == p.value();
    case Kind::Absent:
      return i.kind() == Kind::Absent;
  }
  return false;
}

common::Result<bool, TaggedUrnError> conforms_to(const TaggedUrn& instance,
                                                 const TaggedUrn& pattern) {
  if (instance.prefix() != pattern.prefix()) {
    return common::err(TaggedUrnError::prefix_mismatch(pattern.prefix(), instance.prefix()));
  }
  return refines(instance, pattern, /*closed=*/false);
}

common::Result<bool, TaggedUrnError> satisfies(const TaggedUrn& instance,
                                               const TaggedUrn& pattern) {
  if (instance.prefix() != pattern.prefix()) {
    return common::err(TaggedUrnError::prefix_mismatch(pattern.prefix(), instance.prefix()));
  }
  return refines(instance, pattern, /*closed=*/true);
}

}  // namespace urn::interim
