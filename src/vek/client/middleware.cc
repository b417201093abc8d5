/*
 * Drives a request through a list of middlewares and then through the HTTP client, with the
 * response or failure returning along the same nested calls. Each step gets a Next covering the
 * steps after it, and the empty Next does the actual send. The request helpers rebuild a request
 * instead of editing it, because fields can only be appended.
 */
#include "vek/client/middleware.h"

#include <utility>

namespace vek::client {

std::string SendError::to_string() const {
  return middleware_ ? middleware_->to_string() : transport_.to_string();
}

SendResult Next::run(http::Request request, RequestExtensions& extensions) const {
  if (!rest_.empty()) {
    // This Next lives on the stack for the duration of handle(), so a middleware must not keep the
    // reference. With three middlewares left, the first receives a Next over the other two.
    Next after(base_, rest_.subspan(1));
    return rest_.front()->handle(std::move(request), extensions, after);
  }
  if (base_.default_headers) {
    for (const http::HeaderField& field : base_.default_headers->fields()) {
      // Checked at the end of the chain, so a field set by the caller or by a middleware wins over
      // the default of that name.
      if (!request.headers().get(field.name)) {
        if (field.sensitive) {
          request.sensitive_header(field.name, field.value);
        } else {
          request.header(field.name, field.value);
        }
      }
    }
  }
  auto sent = base_.http->send(request, extensions.stop);
  if (!sent.ok()) return common::err(SendError::from_transport(std::move(sent).error()));
  return std::move(sent).value();
}

// The extensions are taken by value: middlewares share and may change one copy during this send,
// and the caller's object stays as it was.
SendResult ClientWithMiddleware::send(http::Request request, RequestExtensions extensions) const {
  Next chain(base_, *middlewares_);
  return chain.run(std::move(request), extensions);
}

namespace {
// Copies method, body, time-outs and fields, leaving out fields named `skip`; an empty `skip`
// keeps them all. The sensitive mark is carried over field by field, since adding through header()
// would lose it.
http::Request copy_with(const http::Request& request, std::string url, std::string_view skip) {
  http::Request out(request.method(), std::move(url));
  out.body(request.body());
  if (request.timeout()) out.timeout(*request.timeout());
  if (request.read_timeout()) out.read_timeout(*request.read_timeout());
  for (const http::HeaderField& field : request.headers().fields()) {
    if (!skip.empty() && http::header_name_equal(field.name, skip)) continue;
    if (field.sensitive) {
      out.sensitive_header(field.name, field.value);
    } else {
      out.header(field.name, field.value);
    }
  }
  return out;
}
}  // namespace

http::Request with_header_set(const http::Request& request, std::string_view name,
                              std::string value, bool sensitive) {
  http::Request out = copy_with(request, request.url(), name);
  if (sensitive) {
    out.sensitive_header(std::string(name), std::move(value));
  } else {
    out.header(std::string(name), std::move(value));
  }
  return out;
}

http::Request with_url(const http::Request& request, std::string url) {
  return copy_with(request, std::move(url), {});
}

}  // namespace vek::client
