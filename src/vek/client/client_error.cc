#include "vek/client/client_error.h"

namespace vek::client {

std::string ClientError::to_string() const {
  switch (kind_) {
    case Kind::kInternalError:
      return "Internal error: " + inner_;
  }
  return inner_;
}

}  // namespace vek::client
