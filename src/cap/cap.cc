/*
 * Builds a cap from its basic fields and answers questions about one by scanning its lists in
 * order.
 */
#include "cap/cap.h"

#include <utility>

#include "cap/urn_matching.h"

namespace cap {

Cap Cap::with_description(urn::CapUrn urn, std::string title, std::vector<std::string> aliases,
                          std::string cap_description) {
  return Cap{.urn = std::move(urn),
             .title = std::move(title),
             .aliases = std::move(aliases),
             .cap_description = std::move(cap_description)};
}

bool Cap::accepts_stdin() const {
  for (const CapArg& arg : args) {
    for (const ArgSource& source : arg.sources) {
      if (source.kind() == ArgSource::Kind::Stdin) return true;
    }
  }
  return false;
}

const CapOutput* Cap::main_output() const {
  auto out_media = try_parse_media_urn(urn.out_urn());
  // Without a parsed out media nothing can match, so no output is examined.
  if (!out_media) return nullptr;
  for (const CapOutput& output : outputs) {
    auto media = try_parse_media_urn(output.media_urn);
    // Compares parsed URNs, not texts; the returned pointer leads into `outputs` itself.
    if (media && media_equivalent(*media, *out_media)) return &output;
  }
  return nullptr;
}

}  // namespace cap
