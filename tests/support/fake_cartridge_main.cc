// fake_cartridge: a small cartridge for the test host's own tests. It answers
// the host's HELLO, echoes the argument values of each request back as output
// streams once the request's END has come, and can be told to break one rule of
// the protocol.
//
//   fake_cartridge [MODE]
//     good          (default) echo within the host's credit
//     bad-seq       the first echoed CHUNK of a request skips a sequence number
//     double-end    every request ends with two ENDs
//     bad-checksum  the first echoed CHUNK of a request has a wrong checksum
//     skip-index    the chunk indexes of each echoed stream start at 1
//     overspend     CHUNKs go out without waiting for credit
//     withhold      argument CHUNKs are never granted back
//
// It holds the host to the same rules as the host holds it (FrameChecker over
// every frame it reads) and reports what the host broke on standard error,
// exiting 3 at the end of its input if anything.
//
// Besides: every argument CHUNK is granted back at once (one CREDIT each) but in
// withhold mode; a
// HEARTBEAT is answered with a HEARTBEAT of the same id; a CANCEL for a request
// whose END has not come yet is answered with ERR. It writes its mode to
// standard error at start and exits 0 at the end of its input, 1 when the
// handshake fails or a frame cannot be read or written (the reason on standard
// error), 2 for an unknown mode, 3 when the host broke a rule.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/process.h"
#include "support/fnv1a.h"
#include "support/frame_checker.h"
#include "trevik/cbor_reader.h"
#include "trevik/cbor_writer.h"
#include "trevik/flow/seq_assigner.h"
#include "trevik/frame.h"
#include "trevik/io/frame_reader.h"
#include "trevik/io/frame_writer.h"
#include "trevik/io/handshake.h"

namespace {

using trevik::CborValue;
using trevik::Frame;
using trevik::FrameType;
using trevik::MessageId;

enum class Mode { Good, BadSeq, DoubleEnd, BadChecksum, SkipIndex, Overspend, Withhold };

std::optional<Mode> parse_mode(const std::string& text) {
  static const std::map<std::string, Mode> kModes = {{"good", Mode::Good},
                                                     {"bad-seq", Mode::BadSeq},
                                                     {"double-end", Mode::DoubleEnd},
                                                     {"bad-checksum", Mode::BadChecksum},
                                                     {"skip-index", Mode::SkipIndex},
                                                     {"overspend", Mode::Overspend},
                                                     {"withhold", Mode::Withhold}};
  auto it = kModes.find(text);
  if (it == kModes.end()) return std::nullopt;
  return it->second;
}

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "fake cartridge: %s\n", why.c_str());
  std::exit(1);
}

struct Argument {
  std::string media_urn;
  std::vector<CborValue> values;
};

struct Request {
  std::optional<MessageId> routing_id;
  std::vector<std::string> order;             // stream ids in STREAM_START order
  std::map<std::string, Argument> arguments;  // by stream id
};

class FakeCartridge {
 public:
  explicit FakeCartridge(Mode mode) : mode_(mode), reader_(0), writer_(1) {}

  int run() {
    const std::string manifest = R"({"name":"fake-cartridge"})";
    auto limits = trevik::handshake_accept(
        reader_, writer_, trevik::Bytes(manifest.begin(), manifest.end()), trevik::PoolStates{});
    if (!limits.ok()) die(limits.error().to_string());
    initial_credit_ = limits->initial_credit;
    host_rules_.set_limits(*limits);
    while (std::optional<Frame> frame = next_frame()) handle(*frame);
    for (const std::string& v : host_rules_.violations()) {
      std::fprintf(stderr, "fake cartridge: the host broke the protocol: %s\n", v.c_str());
    }
    return host_rules_.violations().empty() ? 0 : 3;
  }

 private:
  std::optional<Frame> next_frame() {
    if (!backlog_.empty()) {
      Frame frame = std::move(backlog_.front());
      backlog_.pop_front();
      return frame;
    }
    auto read = reader_.read();
    if (!read.ok()) die(read.error().to_string());
    if (read->has_value()) host_rules_.received(**read);
    return *std::move(read);
  }

  void send(Frame frame, bool skip_seq = false) {
    if (skip_seq) {
      Frame burnt = frame;
      seq_.assign(burnt);
    }
    seq_.assign(frame);
    if (auto sent = writer_.write(frame); !sent.ok()) die(sent.error().to_string());
    if (frame.frame_type == FrameType::End || frame.frame_type == FrameType::Err) {
      seq_.remove(frame.flow_key());
    }
  }

  void handle(const Frame& frame) {
    switch (frame.frame_type) {
      case FrameType::Req:
        requests_[frame.id].routing_id = frame.routing_id;
        break;
      case FrameType::StreamStart:
        if (auto it = requests_.find(frame.id); it != requests_.end() && frame.stream_id) {
          it->second.order.push_back(*frame.stream_id);
          it->second.arguments[*frame.stream_id].media_urn = frame.media_urn.value_or("");
        }
        break;
      case FrameType::Chunk:
        take_chunk(frame);
        break;
      case FrameType::End:
        if (auto it = requests_.find(frame.id); it != requests_.end()) {
          Request request = std::move(it->second);
          requests_.erase(it);
          echo(frame.id, request);
        }
        break;
      case FrameType::Cancel:
        if (auto it = requests_.find(frame.id); it != requests_.end()) {
          trevik::CancelReason reason = frame.cancel_reason().value_or(trevik::CancelReason{});
          auto err = Frame::err(frame.id, reason.code.value_or("CANCELLED"),
                                trevik::AttributionClass::Internal, reason.terminal_message(),
                                std::nullopt);
          err->routing_id = it->second.routing_id;
          requests_.erase(it);
          send(std::move(err).value());
        }
        break;
      case FrameType::Credit:
        if (frame.stream_id && frame.credit) credit_[*frame.stream_id] += *frame.credit;
        break;
      case FrameType::Heartbeat:
        send(Frame(FrameType::Heartbeat, frame.id));
        break;
      default:
        break;
    }
  }

  void take_chunk(const Frame& frame) {
    auto it = requests_.find(frame.id);
    if (it == requests_.end() || !frame.stream_id || !frame.payload) return;
    if (auto item = trevik::read_cbor_item(*frame.payload); item.ok()) {
      it->second.arguments[*frame.stream_id].values.push_back(std::move(item->value));
    }
    if (mode_ == Mode::Withhold) return;
    Frame credit = Frame::credit_frame(frame.id, frame.stream_id, 1, /*response=*/false);
    credit.routing_id = frame.routing_id;
    send(std::move(credit));
    host_rules_.granted(test_support::StreamKey{frame.flow_key(), *frame.stream_id}, 1);
  }

  // Reads frames until the output stream has credit; the others wait in the
  // backlog. False when the input ends first.
  bool await_credit(const std::string& stream_id) {
    while (credit_[stream_id] <= 0) {
      auto read = reader_.read();
      if (!read.ok()) die(read.error().to_string());
      if (!read->has_value()) return false;
      Frame& frame = **read;
      host_rules_.received(frame);
      if (frame.frame_type == FrameType::Credit) {
        handle(frame);
      } else {
        backlog_.push_back(std::move(frame));
      }
    }
    return true;
  }

  void echo(const MessageId& id, const Request& request) {
    bool first_chunk_of_request = true;
    for (const std::string& arg_id : request.order) {
      const Argument& arg = request.arguments.at(arg_id);
      const std::string stream_id = "out-" + std::to_string(next_stream_++);
      credit_[stream_id] = static_cast<int64_t>(initial_credit_);
      Frame start = Frame::stream_start(id, stream_id, arg.media_urn, std::nullopt);
      start.routing_id = request.routing_id;
      send(std::move(start));

      uint64_t index = 0;
      for (const CborValue& value : arg.values) {
        if (mode_ != Mode::Overspend && !await_credit(stream_id)) return;
        --credit_[stream_id];
        trevik::Bytes payload = trevik::encode_cbor(value).value();
        uint64_t checksum = test_support::fnv1a64(payload);
        if (mode_ == Mode::BadChecksum && first_chunk_of_request) checksum ^= 1;
        uint64_t chunk_index = mode_ == Mode::SkipIndex ? index + 1 : index;
        Frame chunk = Frame::chunk(id, stream_id, 0, std::move(payload), chunk_index, checksum);
        chunk.routing_id = request.routing_id;
        send(std::move(chunk), mode_ == Mode::BadSeq && first_chunk_of_request);
        first_chunk_of_request = false;
        ++index;
      }
      Frame end = Frame::stream_end(id, stream_id, index);
      end.routing_id = request.routing_id;
      send(std::move(end));
    }
    for (int i = 0; i < (mode_ == Mode::DoubleEnd ? 2 : 1); ++i) {
      Frame end = Frame::end_ok(id, std::nullopt);
      end.routing_id = request.routing_id;
      send(std::move(end));
    }
  }

  const Mode mode_;
  trevik::FrameReader reader_;
  trevik::FrameWriter writer_;
  trevik::SeqAssigner seq_;
  test_support::FrameChecker host_rules_;
  uint64_t initial_credit_ = 0;
  uint64_t next_stream_ = 0;
  std::unordered_map<MessageId, Request> requests_;
  std::map<std::string, int64_t> credit_;  // by output stream id
  std::deque<Frame> backlog_;              // read while waiting for credit
};

}  // namespace

int main(int argc, char** argv) {
  common::ignore_sigpipe();
  const std::string mode_text = argc > 1 ? argv[1] : "good";
  std::optional<Mode> mode = parse_mode(mode_text);
  if (!mode) {
    std::fprintf(stderr, "fake cartridge: unknown mode '%s'\n", mode_text.c_str());
    return 2;
  }
  std::fprintf(stderr, "fake cartridge: %s\n", mode_text.c_str());
  return FakeCartridge(*mode).run();
}
