// CreditClosed: the answer of a credit gate that has been closed. It carries the
// reason the gate was closed with ("END" when the request's handler finished,
// the cancel reason's text or "CANCELLED" when it was cancelled).
#pragma once

#include <string>

namespace trevik {

struct CreditClosed {
  std::string reason;

  // "credit gate closed: <reason>".
  std::string to_string() const { return "credit gate closed: " + reason; }
  bool operator==(const CreditClosed&) const = default;
};

}  // namespace trevik
