// TaggedUrnBuilder: builds a tagged URN one validated tag at a time.
//
// Each step consumes the builder; a failing step ends it. Keys are lowercased with the
// full Unicode mapping and checked (empty, duplicate, all-digit); values are stored
// verbatim, as stored values (no qualifier reading, no lowercasing).
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "urn/tag_map.h"
#include "urn/tagged_urn.h"
#include "urn/tagged_urn_error.h"

namespace urn {

class TaggedUrnBuilder {
 public:
  // A builder with the prefix (lowercased, full Unicode mapping) and no tags.
  static TaggedUrnBuilder create(std::string_view prefix);

  // Adds one tag. Fails, in this order: empty value (EmptyTagComponent "empty value for
  // key '<key as passed>' (use '*' for wildcard)"); lowercased key already added
  // (DuplicateKey); empty key (EmptyTagComponent "empty key"); key of the digits 0-9 only
  // (NumericKey).
  common::Result<TaggedUrnBuilder, TaggedUrnError> tag(std::string_view key,
                                                       std::string_view value) &&;

  // The URN, also when no tag was added.
  TaggedUrn build_allow_empty() &&;

  const std::string& prefix() const { return prefix_; }
  const TagMap& tags() const { return tags_; }

 private:
  explicit TaggedUrnBuilder(std::string prefix) : prefix_(std::move(prefix)) {}

  std::string prefix_;
  TagMap tags_;
};

}  // namespace urn
