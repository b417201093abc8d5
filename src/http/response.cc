/*
 * Hands the caller the status and header fields at once and the body as the transfer queues it.
 * The constructor copies the fields out of the state shared with the transfer; next_chunk() then
 * takes pieces from the channel, and the read_to_string functions loop over it. Dropping the
 * receiver tells the transfer that its reader is gone. The receiver and ended_ are used without a
 * lock, so one thread at a time may read.
 */
#include "http/response.h"

#include "http/transfer.h"

namespace http {

Response::Response(std::shared_ptr<detail::TransferState> state,
                   common::Receiver<detail::BodyPiece> body)
    : state_(std::move(state)),
      body_(std::make_unique<common::Receiver<detail::BodyPiece>>(std::move(body))) {
  std::lock_guard lock(state_->mu);
  status_ = state_->status;
  reason_ = state_->reason;
  headers_ = state_->headers;
  effective_url_ = state_->effective_url;
}

Response::Response(Response&&) noexcept = default;

Response& Response::operator=(Response&& other) noexcept {
  if (this != &other) {
    // Lets the old transfer go as the destructor would; moving the members alone would drop its
    // receiver without marking it abandoned.
    release();
    state_ = std::move(other.state_);
    body_ = std::move(other.body_);
    status_ = other.status_;
    reason_ = std::move(other.reason_);
    headers_ = std::move(other.headers_);
    effective_url_ = std::move(other.effective_url_);
    ended_ = other.ended_;
  }
  return *this;
}

Response::~Response() { release(); }

void Response::release() {
  if (!state_) return;
  // Set before the receiver goes, so the mark is in place by the time the transfer can notice the
  // closed channel.
  if (!ended_) state_->abandoned = true;
  // The transfer sees the reader gone at its next hand-over.
  body_.reset();
}

void Response::recycle(std::string bytes) {
  if (state_ && state_->spares) state_->spares->give(std::move(bytes));
}

void Response::cancel() {
  if (state_) state_->cancel.request_stop();
}

BodyRead Response::next_chunk(std::optional<std::chrono::milliseconds> timeout,
                              std::stop_token stop) {
  BodyRead out;
  // Covers repeated calls after the end as well as a discarded or moved-from response, whose
  // receiver is gone.
  if (ended_ || !body_) {
    out.status = BodyRead::Status::End;
    return out;
  }
  common::RecvResult<detail::BodyPiece> got;
  if (timeout) {
    got = body_->recv_for(*timeout, stop);
  } else {
    // Without a time limit the channel answers just a piece or none, so the token decides what
    // none means; a stop that coincides with the end reads as Stopped.
    std::optional<detail::BodyPiece> piece = body_->recv(stop);
    if (piece) {
      got = {common::RecvStatus::kItem, std::move(piece)};
    } else {
      got = {
          stop.stop_requested() ? common::RecvStatus::kStopped : common::RecvStatus::kDisconnected,
          std::nullopt};
    }
  }
  switch (got.status) {
    case common::RecvStatus::kItem:
      out.status = BodyRead::Status::Chunk;
      out.bytes = std::move(got.item->bytes);
      return out;
    case common::RecvStatus::kTimeout:
    case common::RecvStatus::kEmpty:
      out.status = BodyRead::Status::TimedOut;
      return out;
    case common::RecvStatus::kStopped:
      out.status = BodyRead::Status::Stopped;
      return out;
    case common::RecvStatus::kDisconnected:
      break;
  }
  // The transfer thread has let go of the body: it records any failure first.
  std::lock_guard lock(state_->mu);
  // ended_ stays false here, so a later call does not answer End and a cut-off body is not
  // mistaken for a complete one.
  if (state_->body_error) {
    out.status = BodyRead::Status::Failed;
    out.error = state_->body_error;
    return out;
  }
  ended_ = true;
  out.status = BodyRead::Status::End;
  return out;
}

common::Result<std::string, TransportError> Response::read_to_string(std::stop_token stop) {
  return read_to_string_at_most(std::string().max_size(), std::move(stop));
}

common::Result<std::string, TransportError> Response::read_to_string_at_most(size_t max_bytes,
                                                                             std::stop_token stop) {
  std::string text;
  // Each pass takes one chunk or ends; the transfer's end ends the loop.
  for (;;) {
    BodyRead r = next_chunk(std::nullopt, stop);
    switch (r.status) {
      case BodyRead::Status::Chunk:
        // Two tests, so that the unsigned subtraction cannot wrap. With a limit of 10 and 8 bytes
        // held, a chunk of 2 passes (8 > 8 is false) and one of 3 fails (8 > 7).
        if (r.bytes.size() > max_bytes || text.size() > max_bytes - r.bytes.size()) {
          cancel();
          return common::err(
              TransportError{TransportError::Kind::Body,
                             "response body longer than " + std::to_string(max_bytes) + " bytes"});
        }
        text += r.bytes;
        break;
      case BodyRead::Status::End:
        return text;
      case BodyRead::Status::Failed:
        return common::err(*r.error);
      case BodyRead::Status::Stopped:
      // next_chunk() gets no time limit here, so TimedOut is listed just to complete the switch.
      case BodyRead::Status::TimedOut:
        return common::err(cancelled_error());
    }
  }
}

void Response::discard_body() {
  if (!state_) return;
  // Must come before ended_ is set, since release() marks the transfer abandoned only while ended_
  // is false.
  release();
  ended_ = true;
}

bool Response::wait_finished(std::chrono::milliseconds timeout) const {
  if (!state_) return true;
  std::unique_lock lock(state_->mu);
  // False means the time ran out with the transfer still unfinished.
  return state_->changed.wait_for(lock, timeout, [&] { return state_->finished; });
}

}  // namespace http
