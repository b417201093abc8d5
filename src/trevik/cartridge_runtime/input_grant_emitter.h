// InputGrantEmitter: hands the receive credit of one input stream back to its
// sender as CREDIT frames. The stream's CreditWindow decides whether and how
// much to grant; the emitter only turns a decision into a frame. A CREDIT frame
// the FrameSender refuses is dropped: that credit is lost.
//
// Thread-safe as far as its parts are (the window locks itself, frame senders
// are thread-safe); it has no lock of its own. Request input credit goes out
// with meta "credit_dir" "request", peer-call response credit with "response".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "trevik/cartridge_runtime/frame_sender.h"
#include "trevik/credit/credit_window.h"
#include "trevik/message_id.h"

namespace trevik::cartridge_runtime {

struct InputGrantEmitter {
  std::optional<std::string> stream_id;
  MessageId request_id;
  std::optional<MessageId> routing_id;
  std::shared_ptr<FrameSender> sender;
  std::shared_ptr<CreditWindow> window;
  bool response = false;

  // Sends a CREDIT frame granting `credit` chunks.
  void send(uint64_t credit) const;
  // One item was consumed: grants what the window says is due now.
  void consumed() const;
  // Grants everything the window still holds back.
  void flush() const;
  // A chunk continued an unfinished sequence item: grants it back at once.
  void continued() const;
  // A second emitter for the same stream, sharing sender and window, so that
  // the demultiplexer and the consumer both return credit of one window.
  InputGrantEmitter fragment_sibling() const { return *this; }
};

}  // namespace trevik::cartridge_runtime
