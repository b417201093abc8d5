// Failure: a structured op failure that carries everything an ERR frame needs,
// with a display message that may differ from the reason sent to the host.
#pragma once

#include <optional>
#include <string>

#include "trevik/attribution_class.h"

namespace ops {

// Whom a failure is blamed on; see trevik/attribution_class.h.
using trevik::AttributionClass;

struct Failure {
  std::string message;                 // the op error's display text
  std::string code;                    // the ERR frame's code
  std::string reason;                  // the ERR frame's message
  std::optional<std::string> arg_urn;  // media URN of the argument concerned
  AttributionClass attribution_class = AttributionClass::Internal;

  bool operator==(const Failure&) const = default;
};

}  // namespace ops
