// ArgDefInfo: what the file-path handling needs of one argument definition of a cap.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cap/cap.h"
#include "urn/media_urn.h"

namespace trevik::cartridge_runtime {

struct ArgDefInfo {
  urn::MediaUrn media_urn;
  // The media URN text of the argument's first stdin source, if it has one.
  std::optional<std::string> stdin_urn;
  bool is_sequence = false;
};

// One entry per argument of `cap` whose media URN parses, in declared order.
std::vector<ArgDefInfo> arg_def_infos(const cap::Cap& cap);

// The first of `defs` whose media URN is equivalent to `media` (comparisons that fail count
// as not equivalent), or null.
const ArgDefInfo* find_equivalent_arg(const std::vector<ArgDefInfo>& defs,
                                      const urn::MediaUrn& media);

}  // namespace trevik::cartridge_runtime
