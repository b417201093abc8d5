// ClientFailure: how the download engine holds an error of the CAS client without depending on
// the client library. The CAS client's ClientError reaches it through ApiClientFailure
// (api_client_failure.h); the engine only prints it and asks it to sort itself into a VekError
// kind.
#pragma once

#include <memory>
#include <string>

#include "vek/core/core_error.h"

namespace vek::data {

class VekError;

class ClientFailure : public core::ForeignError {
 public:
  // The VekError the client's own classification gives for this error; its text is this
  // error's display text (or, for a wrapped format error, that error's text).
  virtual VekError to_vek_error() const = 0;
};

// An error of the CAS token layer, carried whole.
using AuthFailure = core::ForeignError;

}  // namespace vek::data
