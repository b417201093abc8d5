#include "trevik/stream_error.h"

namespace trevik {

std::string StreamError::to_string() const {
  return std::visit([](const Protocol& e) { return "Protocol error: " + e.text; }, v_);
}

}  // namespace trevik
