/*
 * Builds, renders and inspects ClientError values, which hold one case of a variant. to_string(),
 * debug() and source() each visit that variant: the first gives the text for people, the second
 * the case name with an escaped payload, the third the display text of a wrapped cause. A failed
 * request enters through from_request_failure(), which cuts the query from its URL before anything
 * is stored, so the later renderings cannot show it. status() reads the HTTP status back out of
 * the two cases that can carry a RequestFailure.
 */
#include "vek/api/client_error.h"

#include <fmt/format.h>

#include "common/overloaded.h"

namespace vek::api {
namespace {

using common::Overloaded;

// The "?" format puts the text in double quotes and escapes quotes and control characters, so a
// message containing a newline still prints on one line.
std::string debug_quoted(std::string_view text) { return fmt::format("{:?}", text); }

// Shows the message only; the causes of a GenericError do not appear in debug output.
std::string generic_debug(const GenericError& e) { return debug_quoted(e.message); }

// Adds no name for the alternative held: a GenericError with message timed out makes debug() print
// RequestMiddlewareError("timed out"), while a RequestFailure prints whatever its own debug()
// gives.
std::string middleware_debug(const MiddlewareError& e) {
  return std::visit(Overloaded{[](const GenericError& g) { return generic_debug(g); },
                               [](const RequestFailure& f) { return f.debug(); }},
                    e.error);
}

}  // namespace

std::string MiddlewareError::to_string() const {
  // std::visit needs one return type for both alternatives; the explicit std::string also copies
  // the text that GenericError hands out by reference.
  return std::visit([](const auto& e) { return std::string(e.to_string()); }, error);
}

std::string strip_url_query(std::string_view url) {
  // A "?" inside the fragment starts no query.
  const auto hash = url.find('#');
  // Without a "#", hash is npos and substr covers the whole URL. For "/a?x=1#f", hash is 6 and q
  // is 2, so the result is "/a" plus "#f"; "/a#f?x" has no "?" before its "#" and comes back
  // unchanged.
  const auto q = url.substr(0, hash).find('?');
  if (q == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, q));
  if (hash != std::string_view::npos) out.append(url.substr(hash));
  return out;
}

ClientError ClientError::from_request_failure(RequestFailure failure) {
  // The domain must be taken before the reset below, since it is read from the failure's own URL.
  // Despite its name it holds the scheme, host and path too, not the host alone.
  std::string domain = failure.url ? strip_url_query(*failure.url) : std::string("no-url");
  failure.url.reset();
  return RequestError{std::move(failure), std::move(domain)};
}

// The variant holds one case, so at most one of the two lookups sets the pointer. It stays null
// for other cases, and also for a middleware error that wraps a GenericError.
std::optional<std::uint16_t> ClientError::status() const {
  const RequestFailure* failure = nullptr;
  if (const auto* e = get_if<RequestError>()) failure = &e->error;
  if (const auto* e = get_if<RequestMiddlewareError>()) failure = e->error.request_failure();
  // Only a failure of kind kStatus stands for an answer from the server; for other kinds the
  // status field is not passed on.
  if (failure == nullptr || failure->kind != RequestFailure::Kind::kStatus) return std::nullopt;
  return failure->status;
}

// The causes list is left empty, so what source() would have told is not carried over as a
// separate cause. Once wrapped again, the text reads "Request middleware error: " followed by this
// error's full display text.
GenericError ClientError::to_generic() const { return GenericError{to_string(), {}}; }

// There is no catch-all handler, so a case added to Variant stops this from compiling until it
// gets a text here. The same holds for debug().
std::string ClientError::to_string() const {
  return std::visit(
      Overloaded{
          [](const FormatError& e) { return fmt::format("Format error: {}", e.error.to_string()); },
          [](const ConfigurationError& e) {
            return fmt::format("Configuration error: {}", e.message);
          },
          [](const InvalidRange&) { return std::string("Invalid range"); },
          [](const InvalidResponse& e) { return fmt::format("Invalid response: {}", e.message); },
          [](const InvalidArguments&) { return std::string("Invalid arguments"); },
          [](const FileNotFound& e) {
            return fmt::format("File not found for hash: {}", e.hash.hex());
          },
          [](const IOError& e) { return fmt::format("IO error: {}", e.error.to_string()); },
          [](const InvalidShardKey& e) { return fmt::format("Invalid shard key: {}", e.message); },
          [](const InternalError& e) { return fmt::format("Internal error: {}", e.error.message); },
          [](const Other& e) { return e.message; },
          [](const ParseError& e) { return fmt::format("URL parse error: {}", e.error.message); },
          [](const RequestMiddlewareError& e) {
            return fmt::format("Request middleware error: {}", e.error.to_string());
          },
          [](const RequestError& e) {
            // The domain is appended because the failure itself no longer has its URL; this is
            // where the reader learns which address was asked.
            return fmt::format("Request error: {}, domain: {}", e.error.to_string(), e.domain);
          },
          [](const ShardDedupDBError& e) { return fmt::format("LMDB error: {}", e.message); },
          [](const VORBNotFound& e) {
            return fmt::format("CAS object not found for hash: {}", e.hash.hex());
          },
          [](const PresignedUrlExpirationError&) { return std::string("Presigned URL expired"); },
          [](const Cloned& e) { return fmt::format("Cloned error: {}", e.message); },
          [](const AuthError& e) { return fmt::format("Auth error: {}", e.error.to_string()); },
          [](const CredentialHelper& e) {
            return fmt::format("Credential helper error: {}", e.error.message);
          },
          [](const InvalidRepoType& e) { return fmt::format("Invalid repo type: {}", e.message); },
          [](const InvalidKey& e) { return fmt::format("Invalid key: {}", e.message); },
          [](const CacheError& e) { return fmt::format("Cache error: {}", e.message); },
      },
      v_);
}

// Free text goes through debug_quoted(), hashes are printed as bare hex, and cases without a
// payload print their name alone, without parentheses.
std::string ClientError::debug() const {
  return std::visit(
      Overloaded{
          [](const FormatError& e) { return fmt::format("FormatError({})", e.error.debug()); },
          [](const ConfigurationError& e) {
            return fmt::format("ConfigurationError({})", debug_quoted(e.message));
          },
          [](const InvalidRange&) { return std::string("InvalidRange"); },
          [](const InvalidResponse& e) {
            return fmt::format("InvalidResponse({})", debug_quoted(e.message));
          },
          [](const InvalidArguments&) { return std::string("InvalidArguments"); },
          [](const FileNotFound& e) { return fmt::format("FileNotFound({})", e.hash.hex()); },
          [](const IOError& e) { return fmt::format("IOError({})", e.error.debug()); },
          [](const InvalidShardKey& e) {
            return fmt::format("InvalidShardKey({})", debug_quoted(e.message));
          },
          [](const InternalError& e) {
            return fmt::format("InternalError({})", generic_debug(e.error));
          },
          [](const Other& e) { return fmt::format("Other({})", debug_quoted(e.message)); },
          [](const ParseError& e) {
            return fmt::format("ParseError({})", debug_quoted(e.error.message));
          },
          [](const RequestMiddlewareError& e) {
            return fmt::format("RequestMiddlewareError({})", middleware_debug(e.error));
          },
          [](const RequestError& e) {
            return fmt::format("RequestError({}, {})", e.error.debug(), debug_quoted(e.domain));
          },
          [](const ShardDedupDBError& e) {
            return fmt::format("ShardDedupDBError({})", debug_quoted(e.message));
          },
          [](const VORBNotFound& e) { return fmt::format("VORBNotFound({})", e.hash.hex()); },
          [](const PresignedUrlExpirationError&) {
            return std::string("PresignedUrlExpirationError");
          },
          [](const Cloned& e) { return fmt::format("Cloned({})", debug_quoted(e.message)); },
          [](const AuthError& e) { return fmt::format("AuthError({})", e.error.debug()); },
          [](const CredentialHelper& e) {
            return fmt::format("CredentialHelper({})", generic_debug(e.error));
          },
          [](const InvalidRepoType& e) {
            return fmt::format("InvalidRepoType({})", debug_quoted(e.message));
          },
          [](const InvalidKey& e) { return fmt::format("InvalidKey({})", debug_quoted(e.message)); },
          [](const CacheError& e) { return fmt::format("CacheError({})", debug_quoted(e.message)); },
      },
      v_);
}

// The last handler is a template, so overload resolution prefers the exact ones above it. A new
// case that wraps an error therefore compiles without a handler and reports no cause; add one here
// if its cause should show. RequestError, InternalError and CredentialHelper also wrap errors but
// expose none.
std::optional<std::string> ClientError::source() const {
  return std::visit(
      Overloaded{
          [](const FormatError& e) -> std::optional<std::string> { return e.error.to_string(); },
          [](const IOError& e) -> std::optional<std::string> { return e.error.to_string(); },
          [](const ParseError& e) -> std::optional<std::string> { return e.error.message; },
          [](const RequestMiddlewareError& e) -> std::optional<std::string> {
            return e.error.to_string();
          },
          [](const AuthError& e) -> std::optional<std::string> { return e.error.to_string(); },
          [](const auto&) -> std::optional<std::string> { return std::nullopt; },
      },
      v_);
}

}  // namespace vek::api
