/*
 * Translates classes to fixed texts, and wire words back by comparing with wire_word(), so both
 * directions share one table.
 */
#include "trevik/attribution_class.h"

namespace trevik {

std::string_view AttributionClass::wire_word() const {
  switch (v_) {
    case Input:
      return "input";
    case Resource:
      return "resource";
    case Environment:
      return "environment";
    case Internal:
      return "internal";
    case User:
      return "user";
  }
  // Reached only if v_ holds none of the enumerators.
  return "internal";
}

std::string_view AttributionClass::debug_name() const {
  switch (v_) {
    case Input:
      return "Input";
    case Resource:
      return "Resource";
    case Environment:
      return "Environment";
    case Internal:
      return "Internal";
    case User:
      return "User";
  }
  return "Internal";
}

std::optional<AttributionClass> AttributionClass::from_wire(std::string_view text) {
  // A new class must also enter ALL, or its word would not be recognised.
  for (Value v : ALL) {
    if (AttributionClass(v).wire_word() == text) return AttributionClass(v);
  }
  return std::nullopt;
}

}  // namespace trevik
