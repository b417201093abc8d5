// Request: what one HTTP transfer sends.
//
// A plain value: the method, the URL, the header fields in the order they
// are to be sent (a field appended twice is sent twice), an optional body
// (sent with its length as Content-Length, for example with a POST; copies of
// a request share it), an optional time limit on the whole transfer and an
// optional read time-out that replaces the client's.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "http/headers.h"

namespace http {

// A request body of known length, handed out piece by piece to the thread that
// sends it (one reader at a time). The transfer sends it as a POST-style body
// with its length as Content-Length.
class RequestBody {
 public:
  virtual ~RequestBody() = default;
  virtual std::uint64_t size() const = 0;
  // The next piece (valid until the next call), or none at the end.
  virtual std::optional<std::string_view> next() = 0;
  // Called before each transfer that sends the body, so that a request sent
  // again (a retry) sends it from its first byte. A body that cannot start
  // over keeps the default, which does nothing.
  virtual void rewind() {}
};

class Request {
 public:
  Request(std::string method, std::string url) : method_(std::move(method)), url_(std::move(url)) {}

  Request& header(std::string name, std::string value) {
    headers_.append(std::move(name), std::move(value), false);
    return *this;
  }
  // A credential: sent as given, never shown.
  Request& sensitive_header(std::string name, std::string value) {
    headers_.append(std::move(name), std::move(value), true);
    return *this;
  }

  // The body to send; a request without one sends none.
  Request& body(std::shared_ptr<RequestBody> body) {
    body_ = std::move(body);
    return *this;
  }
  const std::shared_ptr<RequestBody>& body() const { return body_; }
  // A body of the given bytes; the caller names their type.
  Request& body(std::string bytes);
  // Ends the transfer with a Timeout once this much time has passed since it
  // started, header fields and body included.
  Request& timeout(std::chrono::milliseconds limit) {
    timeout_ = limit;
    return *this;
  }
  const std::optional<std::chrono::milliseconds>& timeout() const { return timeout_; }
  // Ends the transfer with a Timeout when, once the connection is open, a
  // whole `limit` passes without data (see ClientOptions::read_timeout);
  // replaces the client's read time-out for this request.
  Request& read_timeout(std::chrono::milliseconds limit) {
    read_timeout_ = limit;
    return *this;
  }
  const std::optional<std::chrono::milliseconds>& read_timeout() const { return read_timeout_; }

  const std::string& method() const { return method_; }
  const std::string& url() const { return url_; }
  const HeaderList& headers() const { return headers_; }

  // "GET url" and the header lines, sensitive values redacted.
  std::string describe() const { return method_ + " " + url_ + "\n" + headers_.describe(); }

 private:
  std::string method_;
  std::string url_;
  HeaderList headers_;
  std::shared_ptr<RequestBody> body_;
  std::optional<std::chrono::milliseconds> timeout_;
  std::optional<std::chrono::milliseconds> read_timeout_;
};

}  // namespace http
