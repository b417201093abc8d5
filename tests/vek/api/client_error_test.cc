/*
 * Pins the behaviour callers see from ClientError: display text, debug text, cause, HTTP status
 * and the wrapping of other error types, together with the display texts of ChunkCacheError. The
 * tests share only a constant hash and its hex text and build their errors in place, so they can
 * run in any order. A failed request starts as a RequestFailure, goes through from_request_failure
 * and comes out as a RequestError whose URL has lost its query. The same RequestFailure inside a
 * MiddlewareError takes another path, yet still yields its status.
 */
#include "vek/api/client_error.h"

#include <gtest/gtest.h>

#include <string>

#include "vek/api/chunk_cache_error.h"

namespace vek::api {
namespace {

// The input mixes cases on purpose: 62 zeros plus "Ab" make 64 hex digits, while the expected
// texts use kHashHex with "ab". The rows that print a hash therefore also prove that it is written
// in lower case, whatever case was read.
const core::DataHash kHash = core::DataHash::from_hex(std::string(62, '0') + "Ab").value();
const std::string kHashHex = std::string(62, '0') + "ab";

TEST(ClientErrorTest, DisplayTextOfEveryCase) {
  struct Case {
    ClientError error;
    std::string text;
  };
  // The rows must stand in the order of the alternatives of ClientError::Variant, because the loop
  // compares each error's index() with its row number. A new alternative needs its row at the same
  // position; put elsewhere, it shifts the numbers and the rows between fail. The InternalError
  // row carries a cause, "cause", which must not appear in the display text.
  const Case cases[] = {
      {core::CoreError(core::CoreError::InvalidRange{}), "Format error: Invalid range"},
      {ClientError::ConfigurationError{"bad"}, "Configuration error: bad"},
      {ClientError::InvalidRange{}, "Invalid range"},
      {ClientError::InvalidResponse{"short"}, "Invalid response: short"},
      {ClientError::InvalidArguments{}, "Invalid arguments"},
      {ClientError::FileNotFound{kHash}, "File not found for hash: " + kHashHex},
      {ClientError::IOError{core::IoError::unexpected_eof()},
       "IO error: failed to fill whole buffer"},
      {ClientError::InvalidShardKey{"k"}, "Invalid shard key: k"},
      {ClientError::InternalError{{"semaphore closed", {"cause"}}},
       "Internal error: semaphore closed"},
      {ClientError::other("just this"), "just this"},
      {UrlParseError{"relative URL without a base"},
       "URL parse error: relative URL without a base"},
      {MiddlewareError{GenericError{"Auth error: Token refresh failed: x", {}}},
       "Request middleware error: Auth error: Token refresh failed: x"},
      {ClientError::RequestError{RequestFailure{RequestFailure::Kind::kBody, "body cut", {}, {}},
                                 "https://h/p"},
       "Request error: body cut, domain: https://h/p"},
      {ClientError::ShardDedupDBError{"full"}, "LMDB error: full"},
      {ClientError::VORBNotFound{kHash}, "CAS object not found for hash: " + kHashHex},
      {ClientError::PresignedUrlExpirationError{}, "Presigned URL expired"},
      {ClientError::Cloned{"earlier"}, "Cloned error: earlier"},
      {ClientError::AuthError{AuthError::token_refresh_failure("x")},
       "Auth error: Token refresh failed: x"},
      {ClientError::CredentialHelper{{"helper died", {}}}, "Credential helper error: helper died"},
      {ClientError::InvalidRepoType{"space"}, "Invalid repo type: space"},
      {ClientError::InvalidKey{"k/"}, "Invalid key: k/"},
      {ClientError::CacheError{"gone"}, "Cache error: gone"},
  };
  std::size_t index = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.index(), index++) << c.text;
    EXPECT_EQ(c.error.to_string(), c.text);
  }
  // After the loop index equals the number of rows, so this fails when the variant gains an
  // alternative that has no row above.
  EXPECT_EQ(index, std::variant_size_v<ClientError::Variant>);
}

TEST(ClientErrorTest, RequestFailureLosesItsUrlAndQuery) {
  struct Case {
    // nullopt is a failure that knows no URL; its domain then reads "no-url".
    std::optional<std::string> url;
    std::string domain;
  };
  const Case cases[] = {
      {"https://cas.example:8443/v1/reconstructions/ab?X-Sig=secret&exp=1",
       "https://cas.example:8443/v1/reconstructions/ab"},
      {"https://s3/obj?sig=secret#frag", "https://s3/obj#frag"},
      {"https://s3/obj#frag?not-a-query", "https://s3/obj#frag?not-a-query"},
      {"https://s3/obj?", "https://s3/obj"},
      {"https://s3/obj", "https://s3/obj"},
      {std::nullopt, "no-url"},
  };
  for (const Case& c : cases) {
    ClientError e = ClientError::from_request_failure(RequestFailure::from_status(404, c.url));
    const auto* request = e.get_if<ClientError::RequestError>();
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->domain, c.domain);
    // The nested failure must give up its own copy of the URL. Otherwise its text would end in
    // "for url (...)" and bring the query back next to the shortened domain.
    EXPECT_FALSE(request->error.url.has_value());
    EXPECT_EQ(e.to_string(),
              "Request error: HTTP status client error (404 Not Found), domain: " + c.domain);
    // Both text forms are searched, since debug() also prints the fields of the nested failure,
    // which to_string() does not show one by one.
    EXPECT_EQ(e.to_string().find("secret"), std::string::npos);
    EXPECT_EQ(e.debug().find("secret"), std::string::npos);
  }
}

TEST(ClientErrorTest, RequestFailureTexts) {
  // A RequestFailure on its own still prints its full URL, query included; the query goes only in
  // from_request_failure. Status 503 reads as a server error and 416 as a client error, and
  // without a URL the "for url" ending is left out.
  EXPECT_EQ(RequestFailure::from_status(503, "https://h/x?q").to_string(),
            "HTTP status server error (503 Service Unavailable) for url (https://h/x?q)");
  EXPECT_EQ(RequestFailure::from_status(416, std::nullopt).to_string(),
            "HTTP status client error (416 Range Not Satisfiable)");
  const http::TransportError refused{http::TransportError::Kind::Connect, "connection refused"};
  // A transport failure maps its Connect kind to kConnect, has no status because no answer
  // arrived, and uses the transport's message unchanged as its text.
  const RequestFailure f = RequestFailure::from_transport(refused, "http://127.0.0.1:1/?t=1");
  EXPECT_EQ(f.kind, RequestFailure::Kind::kConnect);
  EXPECT_FALSE(f.status.has_value());
  EXPECT_EQ(ClientError::from_request_failure(f).to_string(),
            "Request error: connection refused, domain: http://127.0.0.1:1/");
}

TEST(ClientErrorTest, StatusOnlyForFailingAnswers) {
  const auto not_found = ClientError::from_request_failure(RequestFailure::from_status(404, "u"));
  EXPECT_EQ(not_found.status(), 404);
  const auto connect = ClientError::from_request_failure(RequestFailure::from_transport(
      http::TransportError{http::TransportError::Kind::Connect, "refused"}, "u"));
  EXPECT_EQ(connect.status(), std::nullopt);
  EXPECT_EQ(ClientError(ClientError::InternalError{{"x", {}}}).status(), std::nullopt);
  // The same failures inside the request pipeline.
  EXPECT_EQ(ClientError(MiddlewareError{RequestFailure::from_status(501, std::nullopt)}).status(),
            501);
  EXPECT_EQ(ClientError(
                MiddlewareError{RequestFailure::from_transport(
                    http::TransportError{http::TransportError::Kind::Timeout, "t"}, std::nullopt)})
                .status(),
            std::nullopt);
  // The texts "404" here and "416" below look like status codes but are plain messages, and
  // status() must not read a number out of them.
  EXPECT_EQ(ClientError(MiddlewareError{GenericError{"404", {}}}).status(), std::nullopt);
  EXPECT_EQ(ClientError(ClientError::other("416")).status(), std::nullopt);
}

TEST(ClientErrorTest, ConversionsWrapTheirPayload) {
  // Copy initialisation compiles only while the conversion from core::CoreError is implicit. The
  // same goes for outer below, which is built straight from a MiddlewareError.
  const ClientError format = core::CoreError(core::CoreError::malformed("bad footer"));
  ASSERT_TRUE(format.is<ClientError::FormatError>());
  EXPECT_EQ(format.to_string(), "Format error: Malformed data: bad footer");
  EXPECT_TRUE(ClientError(UrlParseError{"empty host"}).is<ClientError::ParseError>());
  EXPECT_TRUE(ClientError(MiddlewareError{GenericError{"x", {}}})
                  .is<ClientError::RequestMiddlewareError>());

  // A client error raised inside the pipeline comes back wrapped.
  const ClientError inner = ClientError::PresignedUrlExpirationError{};
  // The inner error goes through to_generic before it is wrapped, and its display text then
  // follows the middleware prefix unchanged.
  const ClientError outer = MiddlewareError{inner.to_generic()};
  EXPECT_EQ(outer.to_string(), "Request middleware error: Presigned URL expired");
}

TEST(ClientErrorTest, CausesOfWrappingCases) {
  // source() gives the text of the wrapped error without the outer prefix: the display text would
  // start with "Format error: ", the cause is "Hash mismatch" alone.
  EXPECT_EQ(ClientError(core::CoreError(core::CoreError::HashMismatch{})).source(),
            "Hash mismatch");
  EXPECT_EQ(ClientError(ClientError::IOError{core::IoError::unexpected_eof()}).source(),
            "failed to fill whole buffer");
  EXPECT_EQ(ClientError(UrlParseError{"empty host"}).source(), "empty host");
  EXPECT_EQ(ClientError(MiddlewareError{RequestFailure::from_status(500, std::nullopt)}).source(),
            "HTTP status server error (500 Internal Server Error)");
  EXPECT_EQ(ClientError(ClientError::AuthError{AuthError::token_refresh_failure("expired")}).source(),
            "Token refresh failed: expired");
  // A RequestError reports no cause although it holds a RequestFailure, whereas the
  // MiddlewareError above does report the one it holds.
  EXPECT_EQ(ClientError::from_request_failure(RequestFailure::from_status(404, "u")).source(),
            std::nullopt);
  // The "y" stored with the internal error is not offered as its source either.
  EXPECT_EQ(ClientError(ClientError::InternalError{{"x", {"y"}}}).source(), std::nullopt);
  EXPECT_EQ(ClientError::other("x").source(), std::nullopt);
}

TEST(ClientErrorTest, DebugForms) {
  EXPECT_EQ(ClientError(ClientError::InvalidRange{}).debug(), "InvalidRange");
  // Text payloads are printed in quotes with inner quotes escaped, while the hash in the next
  // check stands bare.
  EXPECT_EQ(ClientError::other("a \"b\"").debug(), R"(Other("a \"b\""))");
  EXPECT_EQ(ClientError(ClientError::FileNotFound{kHash}).debug(),
            "FileNotFound(" + kHashHex + ")");
  // The URL shows up once, as the shortened domain at the end; "url: None" is the nested failure
  // after its URL was taken away.
  EXPECT_EQ(
      ClientError::from_request_failure(RequestFailure::from_status(404, "https://h/?q")).debug(),
      "RequestError(RequestFailure { kind: Status, status: Some(404), url: None, "
      "description: \"HTTP status client error (404 Not Found)\" }, \"https://h/\")");
  EXPECT_EQ(ClientError(ClientError::AuthError{AuthError::refresh_function_not_callable("f")})
                .debug(),
            R"(AuthError(RefreshFunctionNotCallable("f")))");
}

// The prefix is not always the name of the case: Parse prints "ParseError: p". RuntimeError leaves
// its payload out, so "hidden" must not appear in the text.
TEST(ChunkCacheErrorTest, DisplayTexts) {
  EXPECT_EQ(ChunkCacheError(ChunkCacheError::General{"g"}).to_string(), "General: g");
  EXPECT_EQ(ChunkCacheError(ChunkCacheError::IO{"disk"}).to_string(), "IO: disk");
  EXPECT_EQ(ChunkCacheError(ChunkCacheError::Parse{"p"}).to_string(), "ParseError: p");
  EXPECT_EQ(ChunkCacheError(ChunkCacheError::BadRange{}).to_string(), "bad range");
  EXPECT_EQ(ChunkCacheError(ChunkCacheError::CacheEmpty{}).to_string(),
            "cache is empty when it is presumed no empty");
  EXPECT_EQ(ChunkCacheError(ChunkCacheError::Infallible{}).to_string(), "Infallible");
  EXPECT_EQ(ChunkCacheError(ChunkCacheError::LockPoison{}).to_string(), "LockPoison");
  EXPECT_EQ(ChunkCacheError(ChunkCacheError::InvalidArguments{}).to_string(), "invalid arguments");
  EXPECT_EQ(ChunkCacheError(ChunkCacheError::RuntimeError{"hidden"}).to_string(), "RuntimeError");
}

}  // namespace
}  // namespace vek::api
