/*
 * Reduces a cap's arguments to the fields file-path handling needs and finds one by media URN
 * equivalence.
 */
#include "trevik/cartridge_runtime/arg_def_info.h"

namespace trevik::cartridge_runtime {

std::vector<ArgDefInfo> arg_def_infos(const cap::Cap& cap) {
  std::vector<ArgDefInfo> defs;
  for (const cap::CapArg& arg : cap.args) {
    auto media = urn::MediaUrn::from_string(arg.media_urn);
    // Skipped arguments leave no gap, so an index into defs may differ from the one in cap.args.
    if (!media.ok()) continue;
    std::optional<std::string> stdin_urn;
    for (const cap::ArgSource& source : arg.sources) {
      if (const std::string* urn = source.stdin_urn()) {
        stdin_urn = *urn;
        break;
      }
    }
    defs.push_back(ArgDefInfo{std::move(media).value(), std::move(stdin_urn), arg.is_sequence});
  }
  return defs;
}

// The result points into defs and is valid only while that vector lives unchanged.
const ArgDefInfo* find_equivalent_arg(const std::vector<ArgDefInfo>& defs,
                                      const urn::MediaUrn& media) {
  for (const ArgDefInfo& def : defs) {
    auto same = def.media_urn.is_equivalent(media);
    if (same.ok() && *same) return &def;
  }
  return nullptr;
}

}  // namespace trevik::cartridge_runtime
