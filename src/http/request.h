// Request: what one HTTP transfer sends.
//
// A plain value: the method, the URL, the header fields in the order they
// are to be sent (a field appended twice is sent twice), an optional body
// (sent as given, for example with a POST) and an optional time limit on the
// whole transfer.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "http/headers.h"

namespace http {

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

  // The bytes sent after the header fields; the caller names their type.
  Request& body(std::string bytes) {
    body_ = std::move(bytes);
    return *this;
  }
  // Ends the transfer with a Timeout once this much time has passed since it
  // started, header fields and body included.
  Request& timeout(std::chrono::milliseconds limit) {
    timeout_ = limit;
    return *this;
  }

  const std::string& method() const { return method_; }
  const std::string& url() const { return url_; }
  const HeaderList& headers() const { return headers_; }
  const std::optional<std::string>& body() const { return body_; }
  const std::optional<std::chrono::milliseconds>& timeout() const { return timeout_; }

  // "GET url" and the header lines, sensitive values redacted.
  std::string describe() const { return method_ + " " + url_ + "\n" + headers_.describe(); }

 private:
  std::string method_;
  std::string url_;
  HeaderList headers_;
  std::optional<std::string> body_;
  std::optional<std::chrono::milliseconds> timeout_;
};

}  // namespace http
