#include "trevik/runtime_error.h"

namespace trevik {

std::string RuntimeError::to_string() const {
  return std::visit([](const Handler& e) { return "Handler error: " + e.text; }, v_);
}

}  // namespace trevik
