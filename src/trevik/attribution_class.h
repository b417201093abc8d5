// AttributionClass: who a failure or a log line is attributed to. On the wire
// (meta "attribution_class" of ERR, LOG and CANCEL frames) a class is its wire word.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string_view>

namespace trevik {

class AttributionClass {
 public:
  enum Value : uint8_t { Input, Resource, Environment, Internal, User };

  static constexpr std::array<Value, 5> ALL = {Input, Resource, Environment, Internal, User};

  constexpr AttributionClass(Value v) : v_(v) {}
  constexpr operator Value() const { return v_; }

  // "input", "resource", "environment", "internal", "user".
  std::string_view wire_word() const;
  // The class whose wire word is exactly `text` (case-sensitive, no trimming).
  static std::optional<AttributionClass> from_wire(std::string_view text);
  // "Input", "Resource", "Environment", "Internal", "User": the name in
  // diagnostic dumps, never on the wire.
  std::string_view debug_name() const;

 private:
  Value v_;
};

inline std::ostream& operator<<(std::ostream& os, AttributionClass c) {
  return os << c.wire_word();
}

}  // namespace trevik
