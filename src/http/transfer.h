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

// Storage of body chunks given back by readers, shared by the transfers of one
// client: a chunk of a later transfer reuses it instead of allocating, so that
// neither a steady stream nor a run of one transfer after another allocates
// (and faults in) fresh blocks. At most `limit` blocks are kept.
class ChunkSpares {
 public:
  explicit ChunkSpares(size_t limit) : limit_(limit) {}
  // A kept block (emptied, its capacity intact), or an empty string.
  std::string take();
  // Keeps `bytes` for reuse when there is room and it has storage.
  void give(std::string bytes);

 private:
  std::mutex mu_;
  std::vector<std::string> spare_ GUARDED_BY(mu_);
  const size_t limit_;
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

  // The client's kept chunk storage; none when bodies are not gathered. Set
  // before the transfer starts.
  std::shared_ptr<ChunkSpares> spares;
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
