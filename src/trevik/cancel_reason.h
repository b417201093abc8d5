// CancelReason: why a request was cancelled, as carried by a CANCEL frame.
#pragma once

#include <optional>
#include <string>

#include "trevik/attribution_class.h"

namespace trevik {

struct Frame;

struct CancelReason {
  std::optional<std::string> code;  // e.g. "CANCELLED", "ABORTED", "ABORTED_COLLATERAL"
  std::optional<std::string> message;
  bool cancel_flag = false;  // carried along, not interpreted
  std::optional<AttributionClass> attribution_class;

  // The reason a CANCEL frame carries; absent for any other kind. Never fails:
  // blank (empty or white space only) or wrongly typed meta values read as
  // absent, and so does an unknown attribution word.
  static std::optional<CancelReason> of_frame(const Frame& frame);

  // The text a cancelled request ends with, chosen by the code.
  std::string terminal_message() const;

  bool operator==(const CancelReason&) const = default;
};

}  // namespace trevik
