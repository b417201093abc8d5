// Internals of the HTTP layer: the state one transfer shares between the
// thread that runs it and the Client/Response that wait on it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "common/channel.h"
#include "common/result.h"
#include "common/thread_annotations.h"
#include "http/headers.h"
#include "http/request.h"
#include "http/transport_error.h"

namespace http {
struct ClientOptions;
}

namespace http::detail {

struct BodyPiece {
  std::string bytes;
};

struct TransferState {
  std::mutex mu;
  std::condition_variable_any changed;  // headers published, failure, finish
  bool headers_ready GUARDED_BY(mu) = false;
  bool finished GUARDED_BY(mu) = false;
  // The failure of a transfer that ended before its final header fields.
  std::optional<TransportError> early_error GUARDED_BY(mu);
  // The failure of a transfer that ended while its body was being read; set
  // before the body channel disconnects.
  std::optional<TransportError> body_error GUARDED_BY(mu);

  // Written by the transfer thread before headers_ready is set under mu, and
  // never changed afterwards.
  int status = 0;
  std::string reason;
  HeaderList headers;
  std::string effective_url;

  // Asks the transfer to stop; checked by its progress and write callbacks.
  std::stop_source cancel;
  // The reader let go of the answer without cancelling it.
  std::atomic<bool> abandoned{false};

  // Storage of chunks the reader has given back, for the next chunks: up to
  // as many as can be on their way at once, so that a steady stream allocates
  // nothing.
  std::mutex spare_mu;
  std::vector<std::string> spare GUARDED_BY(spare_mu);
  size_t spare_limit = 0;  // set before the transfer starts
};

// Checks that libcurl is initialised and has TLS support (once per process).
common::Result<void, TransportError> ensure_http_library();

// Refuses what cannot be sent as given: a method that is not a token, a URL or
// header value with control characters, a header name that is not a token.
common::Result<void, TransportError> validate_request(const Request& request);

// Runs the transfer on a thread of the HTTP layer's pool. The body goes into
// `body`; everything else into `state`. Fails when no thread can be started.
common::Result<void, TransportError> start_transfer(std::shared_ptr<TransferState> state,
                                                    Request request,
                                                    std::shared_ptr<const ClientOptions> options,
                                                    common::Sender<BodyPiece> body);

}  // namespace http::detail
