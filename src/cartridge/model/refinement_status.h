// RefinementStatus: how completely refinement settled one variant.
//
// Ok when every axis that matters was detected, Partial when some were not,
// Failed when the repository format itself could not be told; the last two
// carry a reason text. A plain value.
#pragma once

#include <string>
#include <string_view>

namespace cartridge {

struct RefinementStatus {
  enum class Kind { Ok, Partial, Failed };

  Kind kind = Kind::Ok;
  std::string reason;  // empty for Ok

  static RefinementStatus ok() { return {Kind::Ok, {}}; }
  static RefinementStatus partial(std::string reason) { return {Kind::Partial, std::move(reason)}; }
  static RefinementStatus failed(std::string reason) { return {Kind::Failed, std::move(reason)}; }

  // The stored spelling: "ok", "partial" or "failed".
  std::string_view word() const;

  // The form shown in log lines: Ok, or Partial { reason: "..." } and
  // Failed { reason: "..." } with backslash escapes inside the quotes.
  std::string debug_text() const;

  bool operator==(const RefinementStatus&) const = default;
};

}  // namespace cartridge
