/*
 * Checks how a failed client call is sorted into a VekError kind and what survives on the way: the
 * display text, the HTTP status and the kind first met. A ClientError goes into an
 * ApiClientFailure, either directly or through client_failure, which may then be wrapped in a
 * FileReconstructionError and a DataError before from_data_error sorts it. reported_as finally
 * puts another kind on top while keeping what was met underneath.
 */
#include "vek/data/api_client_failure.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vek/data/data_error.h"
#include "vek/data/file_reconstruction_error.h"
#include "vek/data/vek_error.h"

namespace vek::data {
namespace {

using api::ClientError;
using api::RequestFailure;
using K = VekError::Kind;

// For failures without an HTTP answer, such as a timeout or a refused connection; those with a
// status are made by RequestFailure::from_status.
RequestFailure failure(RequestFailure::Kind kind) { return RequestFailure{kind, "cut", {}, {}}; }

TEST(ApiClientFailureTest, ClientRuleSortsEveryCaseAndKeepsTheDisplayText) {
  struct Case {
    ClientError error;
    K kind;
  };
  // The kind follows the error case, not its wording. 500 and 599 mark the two ends of the server
  // error range. A 404 answer counts as network trouble, whereas the client's own FileNotFound and
  // VORBNotFound cases become kNotFound.
  std::vector<Case> cases = {
      {ClientError::ConfigurationError{"c"}, K::kConfiguration},
      {ClientError::InvalidRange{}, K::kConfiguration},
      {ClientError::InvalidArguments{}, K::kConfiguration},
      {ClientError::InvalidShardKey{"k"}, K::kConfiguration},
      {ClientError::InvalidRepoType{"r"}, K::kConfiguration},
      {ClientError::InvalidKey{"k"}, K::kConfiguration},
      {ClientError::FileNotFound{core::DataHash()}, K::kNotFound},
      {ClientError::VORBNotFound{core::DataHash()}, K::kNotFound},
      {ClientError::IOError{core::IoError::unexpected_eof()}, K::kIo},
      {ClientError::PresignedUrlExpirationError{}, K::kAuthentication},
      {ClientError::AuthError{api::AuthError::token_refresh_failure("x")}, K::kAuthentication},
      {ClientError::CredentialHelper{{"h", {}}}, K::kAuthentication},
      {ClientError::InvalidResponse{"r"}, K::kInternal},
      {ClientError::InternalError{{"i", {}}}, K::kInternal},
      {ClientError::other("o"), K::kInternal},
      {api::UrlParseError{"p"}, K::kInternal},
      {ClientError::ShardDedupDBError{"s"}, K::kInternal},
      {ClientError::Cloned{"c"}, K::kInternal},
      {ClientError::CacheError{"c"}, K::kInternal},
      // A failed request: timeout first, then the status, everything else is the network.
      {ClientError::from_request_failure(failure(RequestFailure::Kind::kTimeout)), K::kTimeout},
      {ClientError::from_request_failure(failure(RequestFailure::Kind::kConnect)), K::kNetwork},
      {ClientError::from_request_failure(RequestFailure::from_status(429, "u")), K::kRateLimited},
      {ClientError::from_request_failure(RequestFailure::from_status(500, "u")), K::kServerError},
      {ClientError::from_request_failure(RequestFailure::from_status(599, "u")), K::kServerError},
      {ClientError::from_request_failure(RequestFailure::from_status(404, "u")), K::kNetwork},
      // Inside the middleware layer a timeout is not singled out; a middleware's own failure is
      // the network's.
      {api::MiddlewareError{failure(RequestFailure::Kind::kTimeout)}, K::kNetwork},
      {api::MiddlewareError{RequestFailure::from_status(503, std::nullopt)}, K::kServerError},
      {api::MiddlewareError{RequestFailure::from_status(429, std::nullopt)}, K::kRateLimited},
      {api::MiddlewareError{api::GenericError{"step failed", {}}}, K::kNetwork},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.debug());
    ApiClientFailure held(c.error);
    VekError sorted = held.to_vek_error();
    EXPECT_EQ(sorted.kind(), c.kind);
    // text() is the client error's display text with no prefix for the kind, so sorting must not
    // reword it.
    EXPECT_EQ(sorted.text(), c.error.to_string());
    EXPECT_EQ(held.to_string(), c.error.to_string());
    EXPECT_EQ(held.debug(), c.error.debug());
  }
}

// A wrapped core error has no fixed kind in the client rule: it is sorted by the core rule, so a
// hash mismatch stays a data integrity error. Comparing with from_core_error_ref keeps the two
// paths in step.
TEST(ApiClientFailureTest, FormatErrorFollowsTheWrappedError) {
  ApiClientFailure held(ClientError(core::CoreError(core::CoreError::HashMismatch{})));
  EXPECT_EQ(held.to_vek_error().kind(), K::kDataIntegrity);
  EXPECT_EQ(held.to_vek_error().to_string(),
            VekError::from_core_error_ref(core::CoreError(core::CoreError::HashMismatch{}))
                .to_string());
}

TEST(ApiClientFailureTest, TravelsInsideDataError) {
  // The URL has a query, which may carry a signature. The display text must stop at the path, and
  // the check at the end makes sure that sorting does not bring the query back.
  DataError error(client_failure(ClientError::from_request_failure(
      RequestFailure::from_status(503, "https://h/x?sig=secret"))));
  EXPECT_EQ(error.to_string(),
            "Client error: Request error: HTTP status server error (503 Service Unavailable), "
            "domain: https://h/x");
  VekError sorted = VekError::from_data_error(std::move(error));
  EXPECT_EQ(sorted.kind(), K::kServerError);
  EXPECT_EQ(sorted.http_status(), 503);
  EXPECT_EQ(sorted.to_string().find("secret"), std::string::npos);
}

// A failing answer carries its status beside the text, through the layers
// that wrap it, and keeps it (with the kind it was sorted into) when it is
// reported as a task error with the engine's text: a caller can tell a 503
// past the retries from a failure that another try would meet again.
TEST(ApiClientFailureTest, AFailingAnswerCarriesItsStatusWhereverItIsReported) {
  // met is the kind expected from sorting, before any reporting. status is empty where no HTTP
  // answer arrived, as for a failed connection, and for errors that are not requests at all.
  struct Case {
    ClientError error;
    K met;
    std::optional<uint16_t> status;
  };
  std::vector<Case> cases = {
      {ClientError::from_request_failure(RequestFailure::from_status(503, "u")), K::kServerError,
       503},
      {ClientError::from_request_failure(RequestFailure::from_status(429, "u")), K::kRateLimited,
       429},
      {ClientError::from_request_failure(RequestFailure::from_status(403, "u")), K::kNetwork, 403},
      {api::MiddlewareError{RequestFailure::from_status(502, std::nullopt)}, K::kServerError, 502},
      {ClientError::from_request_failure(failure(RequestFailure::Kind::kConnect)), K::kNetwork,
       std::nullopt},
      {ClientError::from_request_failure(failure(RequestFailure::Kind::kTimeout)), K::kTimeout,
       std::nullopt},
      {ClientError::ConfigurationError{"c"}, K::kConfiguration, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.debug());
    // Two layers lie around the client failure here, so the kind and the status have to be found
    // through both.
    DataError wrapped(FileReconstructionError(client_failure(c.error)));
    // Taken before the move below, which hands the error over to the sorting.
    const std::string text = wrapped.to_string();
    const VekError sorted = VekError::from_data_error(std::move(wrapped));
    EXPECT_EQ(sorted.kind(), c.met);
    EXPECT_EQ(sorted.met(), c.met);
    EXPECT_EQ(sorted.http_status(), c.status);
    // Only the outward kind changes to kTaskError. For the 503 row, kind() is kTaskError while
    // met() stays kServerError and http_status() stays 503, which is what a retry decision can
    // rest on.
    const VekError reported = VekError::reported_as(K::kTaskError, text, sorted);
    EXPECT_EQ(reported.kind(), K::kTaskError);
    EXPECT_EQ(reported.text(), text);
    // to_string() puts the prefix of the outward kind before the text; text() leaves it out.
    EXPECT_EQ(reported.to_string(), "Task error: " + text);
    EXPECT_EQ(reported.met(), c.met);
    EXPECT_EQ(reported.http_status(), c.status);
  }
  // An error made with a kind of its own met nothing else.
  const VekError plain(K::kTaskError, "boom");
  // With no underlying error, met() falls back to the error's own kind, so callers can ask for it
  // without first checking how the error was made.
  EXPECT_EQ(plain.met(), K::kTaskError);
  EXPECT_EQ(plain.http_status(), std::nullopt);
}

}  // namespace
}  // namespace vek::data
