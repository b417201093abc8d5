// Client: blocking HTTP/1.1 transfers on libcurl, with streamed responses.
//
// A Client is a cheap handle on fixed settings; copies share them and may be
// used from any thread at once. Every transfer runs on a thread of the HTTP
// layer's own pool with that thread's reusable curl handle; all transfers of
// the process share one connection cache, one DNS cache and one TLS session
// cache. send() blocks until the status line and header fields of the final
// answer have arrived (or the transfer failed), then returns a Response whose
// body is read as it arrives.
//
// HTTP/1.1 is used throughout, so credential headers are never kept in a
// header-compression table. There is no overall time-out unless a request asks
// for one. A read time-out, when set (ClientOptions or the request), bounds
// every wait for data once the connection is open: for the answer's header
// fields and between body bytes, a trickle slower than the low-speed limit
// counting as no data. The time a transfer waits for its own reader (a full
// body queue) never counts against it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "common/result.h"
#include "http/request.h"
#include "http/response.h"
#include "http/transport_error.h"
#include "platform/proxy_env.h"
#include "platform/tls_trust.h"

namespace http {

namespace detail {
class ChunkSpares;
}  // namespace detail

// Bytes per second below which a transfer counts as stalled.
inline constexpr uint64_t kDefaultLowSpeedLimit = 1024;

struct ClientOptions {
  std::string user_agent;
  // Limits establishing a connection: TCP connect, proxy and TLS handshake.
  std::chrono::milliseconds connect_timeout{30000};
  // The longest a transfer may go without data once its connection is open;
  // none: no limit. A request's own read time-out replaces it.
  std::optional<std::chrono::milliseconds> read_timeout;
  // Within each read time-out window a transfer must move at least this many
  // bytes per second of the window (and at least one byte), counting header
  // fields, body bytes and bytes sent; else it fails with a Timeout: "too
  // slow" when bytes still come after such a window, "no data received" when
  // none came for a whole window since the last.
  uint64_t low_speed_limit = kDefaultLowSpeedLimit;
  bool follow_redirects = true;
  long max_redirects = 10;
  platform::ProxyEnv proxy;
  platform::TlsTrust tls;
  // Body chunks a transfer may queue ahead of its reader.
  size_t body_queue_chunks = 64;
  // Body bytes gathered into one chunk before it is queued: 0 queues each
  // piece as the HTTP library hands it over (at most 16 KiB). A partly filled
  // chunk is queued as soon as the library has taken in what the connection
  // had, so gathering never holds bytes back while the transfer waits. A
  // reader that gives chunks back (Response::recycle) lets the client's
  // transfers, this one and later ones, reuse their storage instead of
  // allocating; the client keeps up to body_queue_chunks + 4 such blocks.
  size_t body_chunk_bytes = 0;
  // The HTTP library's receive buffer per transfer; 0 keeps its default.
  size_t receive_buffer_bytes = 0;

  // Proxies from the environment and the system's trust store, the rest as
  // above.
  static ClientOptions defaults();
};

class Client {
 public:
  // Fails when the HTTP library cannot be initialised or has no TLS support.
  static common::Result<Client, TransportError> create(ClientOptions options);

  const ClientOptions& options() const { return *options_; }

  // Sends `request` and waits for the final answer's header fields. A stop
  // request while waiting cancels the transfer and answers Cancelled; the
  // transfer begins no connection once request_stop() has returned. A
  // request that cannot be sent as given (a header value with a line break, a
  // method or URL the layer refuses) fails with Build before any I/O.
  common::Result<Response, TransportError> send(const Request& request,
                                                std::stop_token stop = {}) const;

 private:
  Client(std::shared_ptr<const ClientOptions> options,
         std::shared_ptr<detail::ChunkSpares> spares)
      : options_(std::move(options)), spares_(std::move(spares)) {}
  std::shared_ptr<const ClientOptions> options_;
  // Chunk storage that the client's transfers reuse (when bodies are gathered).
  std::shared_ptr<detail::ChunkSpares> spares_;
};

}  // namespace http
