// The URN comparisons that cap definitions and the manifest check rely on, kept in one place.
//
// Media URN texts held by definitions are parsed on every use; a text that does not parse and
// a comparison that fails both count as "no match" for the callers here.
//
// media_equivalent and cap_accepts stand in for the refinement-based matching of the urn
// library (equivalence of media URNs, a cap URN used as a pattern accepting another) until
// that matching is available: for now they compare canonical texts, which agrees with the
// real answer whenever the two URNs are written with the same tags in any order, and is
// stricter otherwise (wildcards and optional tags are not expanded). Every caller goes
// through these two functions, so switching to the real matching is a change to this file's
// implementation only.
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
