#include "urn/tagged_urn_builder.h"

#include "common/fatal.h"
#include "urn/tag_grammar.h"
#include "urn/unicode.h"

namespace urn {

TaggedUrnBuilder TaggedUrnBuilder::create(std::string_view prefix) {
  return TaggedUrnBuilder(unicode::to_lower(prefix));
}

common::Result<TaggedUrnBuilder, TaggedUrnError> TaggedUrnBuilder::tag(std::string_view key,
                                                                       std::string_view value) && {
  if (value.empty()) {
    return common::err(TaggedUrnError::empty_tag_component(
        "empty value for key '" + unicode::to_valid_utf8(key) + "' (use '*' for wildcard)"));
  }
  std::string lowered = unicode::to_lower(key);
  if (tags_.contains(lowered))
    return common::err(TaggedUrnError::duplicate_key(std::move(lowered)));

  // The same checks as a parsed tag, run on a map of its own so that only a fully
  // validated entry reaches the builder.
  TagMap one;
  if (auto failed = grammar::finish_tag(one, std::move(lowered), unicode::to_valid_utf8(value))) {
    return common::err(std::move(*failed));
  }
  if (one.size() != 1) {
    common::fatal(
        "TaggedUrn::finish_tag must insert exactly one validated tag for TaggedUrnBuilder::tag");
  }
  tags_.insert(one.extract(one.begin()));
  return std::move(*this);
}

TaggedUrn TaggedUrnBuilder::build_allow_empty() && {
  return TaggedUrn::assemble(std::move(prefix_), std::move(tags_));
}

}  // namespace urn
