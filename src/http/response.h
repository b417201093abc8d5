// Response: the answer to one request, streamed.
//
// The status line and the header fields are there when the Response is; the
// body follows in chunks, in order, through a bounded queue that the transfer
// fills from its own thread. A transfer whose queue is full waits for the
// reader, so an unread body costs at most the queue's capacity in memory.
//
// Reading is for one thread at a time. cancel() may be called from any thread;
// it stops the transfer: its thread abandons the connection at its next
// progress check and takes no more data. Destroying a Response whose body has
// not been read to its end lets the transfer read and drop a short remainder
// (at most 64 KiB of an announced length, for at most 2 s), so that the
// connection can carry the next request; a longer or unannounced remainder is
// abandoned as by cancel().
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/channel.h"
#include "common/result.h"
#include "http/headers.h"
#include "http/transport_error.h"

namespace http {

namespace detail {
struct TransferState;
struct BodyPiece;
}  // namespace detail

// One step of reading a body.
struct BodyRead {
  enum class Status {
    Chunk,     // `bytes` holds the next bytes (never empty)
    End,       // the body is complete
    Failed,    // the transfer failed; `error` says how
    TimedOut,  // no bytes arrived within the time-out; the transfer goes on
    Stopped,   // the caller's stop token was triggered; the transfer goes on
  };
  Status status = Status::End;
  std::string bytes;
  std::optional<TransportError> error;
};

class Response {
 public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;
  // Lets go of the transfer when the body has not been read to its end (see
  // above).
  ~Response();

  int status() const { return status_; }
  // The reason phrase the server sent (may be empty).
  const std::string& reason() const { return reason_; }
  const HeaderList& headers() const { return headers_; }
  std::optional<std::string_view> header(std::string_view name) const { return headers_.get(name); }
  // The URL the answer came from (after any redirects followed).
  const std::string& effective_url() const { return effective_url_; }

  // The next step of the body. With a time-out, waits at most that long for
  // bytes (a stall); without one, until bytes, the end or a failure arrive.
  BodyRead next_chunk(std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                      std::stop_token stop = {});

  // The rest of the body as one text, or the transfer's error (Cancelled when
  // `stop` was triggered first).
  common::Result<std::string, TransportError> read_to_string(std::stop_token stop = {});
  // The same, refusing a body longer than `max_bytes` as soon as it grows past it (a Body
  // error; the transfer is cancelled), so that an endless answer is never held whole.
  common::Result<std::string, TransportError> read_to_string_at_most(size_t max_bytes,
                                                                     std::stop_token stop = {});

  // Gives the storage of a chunk read from this response back to the
  // transfer, which fills it again instead of allocating (optional).
  void recycle(std::string bytes);

  // Stops the transfer. Chunks already queued can still be read; then
  // next_chunk() reports the cancellation as a failure.
  void cancel();

  // Waits up to `timeout` for the transfer's thread to be done with the
  // connection; true when it is.
  bool wait_finished(std::chrono::milliseconds timeout) const;

  // For an answer wanted for its status and header fields only: lets go of
  // the body unread as destruction does (a short remainder is read and
  // dropped so that the connection stays usable), keeping the Response for
  // wait_finished() and cancel(). A request sent once wait_finished() has
  // answered true finds the connection free instead of opening another.
  // Nothing of the body can be read afterwards.
  void discard_body();

 private:
  friend class Client;
  void release();
  Response(std::shared_ptr<detail::TransferState> state, common::Receiver<detail::BodyPiece> body);

  std::shared_ptr<detail::TransferState> state_;
  std::unique_ptr<common::Receiver<detail::BodyPiece>> body_;
  int status_ = 0;
  std::string reason_;
  HeaderList headers_;
  std::string effective_url_;
  bool ended_ = false;
};

}  // namespace http
