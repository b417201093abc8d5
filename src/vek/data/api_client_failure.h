// ApiClientFailure: the CAS client's ClientError as the download engine holds it. It shows the
// error's own texts and sorts it into a VekError kind by the client's classification.
#pragma once

#include <memory>
#include <string>

#include "vek/api/client_error.h"
#include "vek/data/client_failure.h"

namespace vek::data {

class ApiClientFailure final : public ClientFailure {
 public:
  explicit ApiClientFailure(api::ClientError error) : error_(std::move(error)) {}

  const api::ClientError& error() const { return error_; }

  std::string to_string() const override { return error_.to_string(); }
  std::string debug() const override { return error_.debug(); }
  VekError to_vek_error() const override;

 private:
  api::ClientError error_;
};

// The client error, ready to be carried by DataError or FileReconstructionError.
std::shared_ptr<const ClientFailure> client_failure(api::ClientError error);

}  // namespace vek::data
