// TaggedUrn: a prefix, a colon and semicolon-separated tags, e.g.
// "media:enc=utf-8;model-spec" or "cap:in=media:;effect=none".
//
// An immutable value: every change yields a new URN. Any thread may read, copy and drop
// URNs concurrently. All texts held are well-formed UTF-8 (ill-formed input reads as
// U+FFFD, see urn/unicode.h).
//
// Each tag is a key and a stored value text that encodes the tag's whole meaning:
//   k, k=*      -> "*"        ?k, k?      -> "?"       !k, k!   -> "!"
//   k?=v, ?k=v  -> "?=" + v   k!=v, !k=v  -> "!=" + v  k=v      -> v
// constraint_of() (urn/constraint.h) reads a stored value back as a Constraint.
//
// Every constructor ends in assemble(), the one place a TaggedUrn comes into being: it
// prepares the URN's matching form once (formal/generated/tagged_urn_exec.h), which every
// copy shares and the matching operations hand to the compiled definitions.
//
// Matching compares two URNs with the same prefix by refinement: an instance refines a
// pattern when every situation the instance allows is allowed by the pattern, key by
// key. In the open world (conforms_to, accepts, is_equivalent, is_comparable) a key the
// instance does not mention is unconstrained; in the closed world (satisfies) it is
// absent. Refinement is reflexive and transitive; keys only the instance holds never
// matter; the URN with no tags is refined by every URN with its prefix.
#pragma once

#include <compare>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "formal/runtime/tarn_ref.h"
#include "urn/constraint.h"
#include "urn/tag_map.h"
#include "urn/tagged_urn_error.h"

namespace urn {

// The per-key difference between a target URN and a base URN (see TaggedUrn::delta_from).
struct TaggedUrnCoordinateDelta {
  std::string prefix;  // the target's prefix
  TagMap removed;      // base entries whose key the target lacks or holds with another value
  TagMap added;        // target entries whose key the base lacks or holds with another value

  friend bool operator==(const TaggedUrnCoordinateDelta&,
                         const TaggedUrnCoordinateDelta&) = default;
};

class TaggedUrn {
 public:
  // Parses URN text. The prefix (everything before the first ":") is lowercased with the
  // full Unicode mapping and otherwise unrestricted; in the tags, keys and unquoted values
  // have A-Z lowercased, quoted values are kept as written. Error positions count
  // characters (code points) of the text after the first ":". Stops at the first error.
  static common::Result<TaggedUrn, TaggedUrnError> from_string(std::string_view text);

  // Builds a URN without validation: prefix and keys are lowercased with the full Unicode
  // mapping, values kept verbatim (empty ones too). When two keys collide after
  // lowercasing, the one later in the byte order of the keys as passed wins.
  static TaggedUrn create(std::string_view prefix, TagMap tags);

  // Makes the URN from an already normalised prefix and tag map (well-formed UTF-8),
  // taken as they are, and prepares its matching form. The single construction funnel:
  // every other constructor ends here. Linear in the number of tags.
  static TaggedUrn assemble(std::string prefix, TagMap tags);

  const std::string& prefix() const { return prefix_; }
  const TagMap& tags() const { return tags_; }

  // The stored value of `key` (lowercased with the full Unicode mapping first), or none.
  // Keys parsed from text lowercase A-Z only, so a parsed key holding another upper-case
  // letter is not found.
  std::optional<std::string> get_tag(std::string_view key) const;

  // The tags read as constraints, in key order.
  std::vector<std::pair<std::string, Constraint>> constraints() const;

  // A copy with `key` (lowercased, full Unicode mapping) set to `value` verbatim, replacing
  // any entry. Fails only for an empty value (EmptyTagComponent naming the key as passed).
  common::Result<TaggedUrn, TaggedUrnError> with_tag(std::string_view key,
                                                     std::string_view value) const&;
  common::Result<TaggedUrn, TaggedUrnError> with_tag(std::string_view key,
                                                     std::string_view value) &&;

  // The difference of this URN (the target) against `base`. Fails with PrefixMismatch
  // (expected: base's prefix, actual: this prefix) when the prefixes differ.
  common::Result<TaggedUrnCoordinateDelta, TaggedUrnError> delta_from(const TaggedUrn& base) const;

  // This URN with the delta's `removed` keys dropped and its `added` entries set, values
  // unvalidated. Fails with PrefixMismatch (expected: the delta's prefix, actual: this
  // prefix) when the prefixes differ. Applying target.delta_from(base) to base yields the
  // target's tags.
  common::Result<TaggedUrn, TaggedUrnError> apply_delta(
      const TaggedUrnCoordinateDelta& delta) const;

  // Matching. Each fails only with PrefixMismatch when the prefixes differ (prefixes are
  // compared as stored, byte for byte); no compiled code runs then.

  // Open world: whether this URN (the instance) refines `pattern`. PrefixMismatch names
  // the pattern's prefix as expected.
  common::Result<bool, TaggedUrnError> conforms_to(const TaggedUrn& pattern) const;
  // Open world: whether `instance` refines this URN (the pattern); conforms_to turned
  // round, so PrefixMismatch names this prefix as expected.
  common::Result<bool, TaggedUrnError> accepts(const TaggedUrn& instance) const;
  // Open world: whether the two refine each other. PrefixMismatch names this prefix as
  // expected.
  common::Result<bool, TaggedUrnError> is_equivalent(const TaggedUrn& other) const;
  // Open world: whether one refines the other. PrefixMismatch names this prefix as
  // expected.
  common::Result<bool, TaggedUrnError> is_comparable(const TaggedUrn& other) const;
  // Closed world: whether this URN (the instance) refines `pattern`, a key it does not
  // mention counting as absent. PrefixMismatch names the pattern's prefix as expected.
  common::Result<bool, TaggedUrnError> satisfies(const TaggedUrn& pattern) const;

  // The prepared matching form (a multi-threaded Tarn object shared by every copy).
  const formal::runtime::TarnRef& exec() const { return exec_; }

  // The canonical text: prefix, ":", the printed tags in key order joined by ";". Values
  // holding a space, '"', ';', '=', a backslash or an upper-case letter are quoted;
  // nothing else is, so a value holding other characters outside the unquoted set (e.g.
  // ",") prints bare and does not parse back.
  std::string to_string() const;

  // Equal prefixes and equal tag maps. Ordered by prefix, then by tags (entry by entry).
  friend bool operator==(const TaggedUrn& a, const TaggedUrn& b) {
    return a.prefix_ == b.prefix_ && a.tags_ == b.tags_;
  }
  friend std::strong_ordering operator<=>(const TaggedUrn& a, const TaggedUrn& b);

 private:
  TaggedUrn(std::string prefix, TagMap tags, formal::runtime::TarnRef exec)
      : prefix_(std::move(prefix)), tags_(std::move(tags)), exec_(std::move(exec)) {}

  std::string prefix_;
  TagMap tags_;
  // Built once by assemble() from constraints(); copies share it. Equality and ordering
  // ignore it (it follows from the prefix and the tags).
  formal::runtime::TarnRef exec_;
};

// Writes the canonical text.
std::ostream& operator<<(std::ostream& out, const TaggedUrn& urn);

}  // namespace urn
