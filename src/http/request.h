// Request: what one HTTP transfer sends.
//
// A plain value: the method, the URL and the header fields in the order they
// are to be sent (a field appended twice is sent twice). Requests carry no
// body: every request of the program is a GET or a HEAD.
#pragma once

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

  const std::string& method() const { return method_; }
  const std::string& url() const { return url_; }
  const HeaderList& headers() const { return headers_; }

  // "GET url" and the header lines, sensitive values redacted.
  std::string describe() const { return method_ + " " + url_ + "\n" + headers_.describe(); }

 private:
  std::string method_;
  std::string url_;
  HeaderList headers_;
};

}  // namespace http
