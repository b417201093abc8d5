#include "cap/urn_matching.h"

namespace cap {

common::Result<urn::MediaUrn, urn::MediaUrnError> parse_media_urn(std::string_view text) {
  return urn::MediaUrn::from_string(text);
}

std::optional<urn::MediaUrn> try_parse_media_urn(std::string_view text) {
  auto parsed = parse_media_urn(text);
  if (!parsed) return std::nullopt;
  return std::move(parsed).value();
}

bool media_equivalent(const urn::MediaUrn& a, const urn::MediaUrn& b) {
  // Stand-in: the canonical texts are equal exactly when the tag maps are.
  return a.tagged() == b.tagged();
}

bool cap_accepts(const urn::CapUrn& pattern, const urn::CapUrn& instance) {
  // Stand-in: a cap accepts the caps it is equal to.
  return pattern == instance;
}

}  // namespace cap
