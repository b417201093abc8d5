// CapArgumentValue: one argument value of a cap call: the media URN the value is typed with
// and its raw bytes. A plain value.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cap {

struct CapArgumentValue {
  std::string media_urn;
  std::vector<std::uint8_t> value;

  friend bool operator==(const CapArgumentValue&, const CapArgumentValue&) = default;
};

}  // namespace cap
