// RegisteredBy: who registered a cap definition and when.
#pragma once

#include <string>

namespace cap {

struct RegisteredBy {
  std::string username;
  // A time stamp in whatever form the registering party wrote it.
  std::string registered_at;

  friend bool operator==(const RegisteredBy&, const RegisteredBy&) = default;
};

}  // namespace cap
