/*
 * Builds an argument from its basic fields and tests its stdin sources against a media URN,
 * parsing their texts on each call.
 */
#include "cap/cap_arg.h"

#include <utility>

#include "cap/urn_matching.h"

namespace cap {

CapArg CapArg::create(std::string media_urn, std::string name, bool required,
                      std::vector<ArgSource> sources) {
  CapArg arg;
  arg.media_urn = std::move(media_urn);
  arg.name = std::move(name);
  arg.required = required;
  arg.sources = std::move(sources);
  return arg;
}

bool CapArg::is_main_input(const urn::MediaUrn& media) const {
  for (const ArgSource& source : sources) {
    const std::string* text = source.stdin_urn();
    // Null for other source kinds, so this must precede the dereference below.
    if (text == nullptr) continue;
    auto parsed = try_parse_media_urn(*text);
    if (parsed && media_equivalent(*parsed, media)) return true;
  }
  return false;
}

}  // namespace cap
