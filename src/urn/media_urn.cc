/*
 * Wraps a tagged URN and guards two rules: the prefix is "media", and void stands alone. Text and
 * applied deltas pass through create(), which checks both rules, while with_tag builds the result
 * directly. Comparisons are left to the wrapped URN, and its errors are rewrapped as Parse or
 * Match depending on the operation that failed.
 */
#include "urn/media_urn.h"

#include <vector>

#include "common/fatal.h"

namespace urn {

common::Result<MediaUrn, MediaUrnError> MediaUrn::create(TaggedUrn urn) {
  if (urn.prefix() != "media") {
    return common::err(MediaUrnError::invalid_prefix("media", urn.prefix()));
  }
  const TagMap& tags = urn.tags();
  // The test looks at the key, whatever its value. For the tags void and x the size is 2, so the
  // URN is refused with extra = {x}; void by itself has size 1 and passes.
  if (tags.contains("void") && tags.size() >= 2) {
    std::vector<std::string> extra;
    extra.reserve(tags.size() - 1);
    // Map iteration supplies the keys in sorted order, which the error's key list relies on.
    for (const auto& entry : tags) {
      if (entry.first != "void") extra.push_back(entry.first);
    }
    return common::err(MediaUrnError::void_not_atomic(std::move(extra)));
  }
  return MediaUrn(std::move(urn));
}

common::Result<MediaUrn, MediaUrnError> MediaUrn::from_string(std::string_view text) {
  auto parsed = TaggedUrn::from_string(text);
  if (!parsed) return common::err(MediaUrnError::parse(std::move(parsed).error()));
  return create(std::move(parsed).value());
}

MediaUrn MediaUrn::media_void() {
  auto parsed = from_string(MEDIA_VOID);
  // The text is a constant, so a failure here means the constant and the parser disagree, not that
  // a caller passed bad input.
  if (!parsed) common::fatal("MEDIA_VOID is a valid MediaUrn");
  return std::move(parsed).value();
}

bool MediaUrn::has_marker_tag(std::string_view key) const {
  const auto it = urn_.tags().find(key);
  // A stored "?" or "!" does not count as a marker, nor does an ordinary value.
  return it != urn_.tags().end() && it->second == "*";
}

common::Result<MediaUrn, TaggedUrnError> MediaUrn::with_tag(std::string_view key,
                                                            std::string_view value) const {
  auto changed = urn_.with_tag(key, value);
  if (!changed) return common::err(std::move(changed).error());
  return MediaUrn(std::move(changed).value());
}

common::Result<MediaUrn, MediaUrnError> MediaUrn::apply_delta(
    const TaggedUrnCoordinateDelta& delta) const {
  auto applied = urn_.apply_delta(delta);
  if (!applied) return common::err(MediaUrnError::parse(std::move(applied).error()));
  // Checked again because a delta can break the rules: adding x to media:void would leave two
  // tags, and create() turns that into VoidNotAtomic.
  return create(std::move(applied).value());
}

common::Result<bool, MediaUrnError> MediaUrn::conforms_to(const MediaUrn& pattern) const {
  auto r = urn_.conforms_to(pattern.urn_);
  if (!r) return common::err(MediaUrnError::match(std::move(r).error()));
  // Dereferencing takes the bool out of the result; a plain "does not conform" is a successful
  // false, not an error.
  return *r;
}

common::Result<bool, MediaUrnError> MediaUrn::is_equivalent(const MediaUrn& other) const {
  auto r = urn_.is_equivalent(other.urn_);
  if (!r) return common::err(MediaUrnError::match(std::move(r).error()));
  return *r;
}

std::ostream& operator<<(std::ostream& out, const MediaUrn& urn) { return out << urn.to_string(); }

}  // namespace urn
