/*
 * Sorts a CAS client error into a VekError kind, keeping the client's text and adding the HTTP
 * status when there is one. A format error skips this sorting and is converted from the core error
 * it wraps. Request errors are judged by timeout first, then by status; the other errors by their
 * variant alone.
 */
#include "vek/data/api_client_failure.h"

#include "vek/data/vek_error.h"

namespace vek::data {
namespace {

using api::ClientError;
using api::RequestFailure;
using Kind = VekError::Kind;

// A failed request that got no timeout verdict: a failing answer sorts by its status, every
// other failure is a network failure.
Kind transport_kind(const RequestFailure& failure) {
  // A status of 429 gives kRateLimited and 503 gives kServerError, while 404 falls through to
  // kNetwork.
  if (failure.kind == RequestFailure::Kind::kStatus && failure.status) {
    if (*failure.status == 429) return Kind::kRateLimited;
    if (*failure.status >= 500 && *failure.status <= 599) return Kind::kServerError;
  }
  return Kind::kNetwork;
}

Kind client_kind(const ClientError& error) {
  if (const auto* e = error.get_if<ClientError::RequestError>()) {
    // Tested before transport_kind, which has no timeout case and would answer kNetwork.
    if (e->error.kind == RequestFailure::Kind::kTimeout) return Kind::kTimeout;
    return transport_kind(e->error);
  }
  if (const auto* e = error.get_if<ClientError::RequestMiddlewareError>()) {
    const RequestFailure* failure = e->error.request_failure();
    // A middleware error may carry no request failure, and then there is no status to judge by.
    return failure == nullptr ? Kind::kNetwork : transport_kind(*failure);
  }
  if (error.is<ClientError::ConfigurationError>() || error.is<ClientError::InvalidRange>() ||
      error.is<ClientError::InvalidArguments>() || error.is<ClientError::InvalidShardKey>() ||
      error.is<ClientError::InvalidRepoType>() || error.is<ClientError::InvalidKey>()) {
    return Kind::kConfiguration;
  }
  if (error.is<ClientError::FileNotFound>() || error.is<ClientError::VORBNotFound>()) {
    return Kind::kNotFound;
  }
  if (error.is<ClientError::IOError>()) return Kind::kIo;
  if (error.is<ClientError::PresignedUrlExpirationError>() || error.is<ClientError::AuthError>() ||
      error.is<ClientError::CredentialHelper>()) {
    return Kind::kAuthentication;
  }
  // Variants not named above end here, so a new ClientError variant becomes kInternal until it is
  // given a case.
  return Kind::kInternal;
}

}  // namespace

VekError ApiClientFailure::to_vek_error() const {
  // Must come before client_kind, which has no case for format errors and would report kInternal.
  if (const auto* e = error_.get_if<ClientError::FormatError>()) {
    return VekError::from_core_error_ref(e->error);
  }
  VekError sorted(client_kind(error_), error_.to_string());
  if (const std::optional<std::uint16_t> status = error_.status()) {
    return std::move(sorted).with_http_status(*status);
  }
  return sorted;
}

std::shared_ptr<const ClientFailure> client_failure(api::ClientError error) {
  return std::make_shared<ApiClientFailure>(std::move(error));
}

}  // namespace vek::data
