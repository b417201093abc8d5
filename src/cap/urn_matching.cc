/*
 * Wraps the URN parsing and comparison calls so that callers share one treatment of failures.
 */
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
  auto equivalent = a.is_equivalent(b);
  // A failed comparison gives false, so callers cannot tell it from two URNs that differ.
  return equivalent.ok() && *equivalent;
}

bool cap_accepts(const urn::CapUrn& pattern, const urn::CapUrn& instance) {
  return pattern.accepts(instance);
}

}  // namespace cap
