#include "http/client.h"

#include "http/transfer.h"

namespace http {

ClientOptions ClientOptions::defaults() {
  ClientOptions o;
  o.proxy = platform::ProxyEnv::from_environment();
  o.tls = platform::system_tls_trust();
  return o;
}

common::Result<Client, TransportError> Client::create(ClientOptions options) {
  if (auto ready = detail::ensure_http_library(); !ready) return common::err(ready.error());
  if (options.body_queue_chunks == 0) options.body_queue_chunks = 1;
  // Chunks on their way: queued, being filled, being read, and a few the
  // reader may still hold (such as blocks it is hashing).
  std::shared_ptr<detail::ChunkSpares> spares;
  if (options.body_chunk_bytes > 0) {
    spares = std::make_shared<detail::ChunkSpares>(options.body_queue_chunks + 4);
  }
  return Client(std::make_shared<const ClientOptions>(std::move(options)), std::move(spares));
}

common::Result<Response, TransportError> Client::send(const Request& request,
                                                      std::stop_token stop) const {
  if (auto valid = detail::validate_request(request); !valid) return common::err(valid.error());
  if (stop.stop_requested()) return common::err(cancelled_error());

  auto state = std::make_shared<detail::TransferState>();
  state->spares = spares_;
  auto [tx, rx] = common::make_channel<detail::BodyPiece>(options_->body_queue_chunks);
  if (auto started = detail::start_transfer(state, request, options_, std::move(tx)); !started) {
    return common::err(started.error());
  }

  {
    // The transfer is cancelled on the thread that requests the stop, before
    // request_stop() returns: one that has not connected yet connects no more.
    std::stop_callback cancel_transfer(
        stop, [transfer = state.get()] { transfer->cancel.request_stop(); });
    std::unique_lock lock(state->mu);
    state->changed.wait(lock, stop, [&] { return state->headers_ready || state->early_error; });
    if (!stop.stop_requested()) {
      if (state->early_error) return common::err(*state->early_error);
      lock.unlock();
      return Response(std::move(state), std::move(rx));
    }
  }
  state->cancel.request_stop();
  return common::err(cancelled_error());
}

}  // namespace http
