// The middleware chain of the CAS HTTP clients.
//
// A request passes the middlewares in the order they were added; each one may
// change the request, hands it to the rest of the chain (Next) and gets back
// the response or the failure of the send. The end of the chain adds the
// client's default headers the request does not have yet and sends it through
// the base HTTP client.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "http/client.h"
#include "http/headers.h"
#include "http/request.h"
#include "http/response.h"
#include "http/transport_error.h"
#include "vek/api/client_error.h"

namespace vek::client {

using api::ClientError;

// What travels with a request besides its header fields.
struct RequestExtensions {
  // The API call the request belongs to ("cas::get_reconstruction_v1",
  // "vek-token", ...), read by the logging middleware.
  std::optional<std::string_view> api;
  // Abandons the send when requested: the HTTP client's Cancelled.
  std::stop_token stop = {};
};

// A send that produced no response: raised by a middleware (its ClientError)
// or by the HTTP client (its TransportError).
class SendError {
 public:
  static SendError from_middleware(ClientError error) { return SendError(std::move(error)); }
  static SendError from_transport(http::TransportError error) {
    return SendError(std::move(error));
  }

  bool raised_by_middleware() const { return middleware_.has_value(); }
  const std::optional<ClientError>& middleware_error() const { return middleware_; }
  // For a middleware's failure: Other with the middleware's text.
  const http::TransportError& transport_error() const { return transport_; }
  // The middleware's ClientError text, or the HTTP client's error text.
  std::string to_string() const;

 private:
  explicit SendError(ClientError error)
      : middleware_(std::move(error)),
        transport_{http::TransportError::Kind::Other, middleware_->to_string()} {}
  explicit SendError(http::TransportError error) : transport_(std::move(error)) {}

  std::optional<ClientError> middleware_;
  http::TransportError transport_;
};

using SendResult = common::Result<http::Response, SendError>;

// The base client of a CAS client: the HTTP client and the header fields added
// to every request that lacks them.
struct BaseClient {
  std::shared_ptr<const http::Client> http;
  std::shared_ptr<const http::HeaderList> default_headers;  // may be null
};

class Middleware;

// The rest of a chain, as one middleware sees it.
class Next {
 public:
  Next(const BaseClient& base, std::span<const std::shared_ptr<Middleware>> rest)
      : base_(base), rest_(rest) {}
  SendResult run(http::Request request, RequestExtensions& extensions) const;

 private:
  const BaseClient& base_;
  std::span<const std::shared_ptr<Middleware>> rest_;
};

class Middleware {
 public:
  virtual ~Middleware() = default;
  virtual SendResult handle(http::Request request, RequestExtensions& extensions,
                            const Next& next) = 0;
};

// A base client and its middleware list. Cheap to copy; copies share both.
class ClientWithMiddleware {
 public:
  ClientWithMiddleware(BaseClient base, std::vector<std::shared_ptr<Middleware>> middlewares)
      : base_(std::move(base)),
        middlewares_(std::make_shared<const std::vector<std::shared_ptr<Middleware>>>(
            std::move(middlewares))) {}

  SendResult send(http::Request request, RequestExtensions extensions = {}) const;

  const BaseClient& base() const { return base_; }
  const std::vector<std::shared_ptr<Middleware>>& middlewares() const { return *middlewares_; }

 private:
  BaseClient base_;
  std::shared_ptr<const std::vector<std::shared_ptr<Middleware>>> middlewares_;
};

// Request editing helpers (a Request only appends fields).
// `request` with every field named `name` (any case) replaced by one field.
http::Request with_header_set(const http::Request& request, std::string_view name,
                              std::string value, bool sensitive = false);
http::Request with_url(const http::Request& request, std::string url);

}  // namespace vek::client
