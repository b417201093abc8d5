// TagMap: the tags of a tagged URN, key text to stored value text.
//
// Ordered by the byte order of the keys' UTF-8 encoding (std::string compares bytes as
// unsigned; a key that is a prefix of another sorts first), which is the canonical order of
// the printed tags and the order the matching code requires. Lookups accept string views.
#pragma once

#include <functional>
#include <map>
#include <string>

namespace urn {

using TagMap = std::map<std::string, std::string, std::less<>>;

}  // namespace urn
