// The URN comparisons that cap definitions and the manifest check rely on, kept in one place.
//
// Media URN texts held by definitions are parsed on every use; a text that does not parse and
// a comparison that fails both count as "no match" for the callers here.
#pragma once

#include <optional>
#include <string_view>

#include "common/result.h"
#include "urn/cap_urn.h"
#include "urn/media_urn.h"
#include "urn/media_urn_error.h"

namespace cap {

// Parses media URN text: the tagged URN grammar, then the media checks (prefix "media",
// void alone).
common::Result<urn::MediaUrn, urn::MediaUrnError> parse_media_urn(std::string_view text);

// parse_media_urn with the error dropped.
std::optional<urn::MediaUrn> try_parse_media_urn(std::string_view text);

// Whether each of the two media URNs refines the other.
bool media_equivalent(const urn::MediaUrn& a, const urn::MediaUrn& b);

// Whether `pattern`, used as a pattern, accepts the cap URN `instance`.
bool cap_accepts(const urn::CapUrn& pattern, const urn::CapUrn& instance);

}  // namespace cap
