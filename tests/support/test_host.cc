/*
 * Plays the host's side of a framed CBOR protocol against a child process and gathers what the
 * child answers. Outgoing frames are numbered, encoded and queued in to_child_; incoming bytes
 * collect in from_child_, are cut into frames, and then pass through the checker, the credit
 * balances and the per-request Response before joining received_. Bytes move while some call sits
 * in wait_until(), which polls the child's pipes, so a send can also take in replies. Call hello()
 * before other traffic, because it settles the limits that sizes and credits are measured by.
 * Broken rules are collected rather than thrown, and the destructor turns them into a test
 * failure.
 */
#include "support/test_host.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>
#include <utility>

#include "support/fnv1a.h"
#include "trevik/cbor_reader.h"
#include "trevik/cbor_writer.h"
#include "trevik/frame_codec.h"
#include "trevik/io/frame_format.h"

namespace test_support {

using trevik::Bytes;
using trevik::CborValue;
using trevik::Frame;
using trevik::FrameType;
using trevik::Limits;
using trevik::MessageId;

namespace {

using Clock = std::chrono::steady_clock;
// The most bytes one read takes from the child's output; a larger frame builds up in from_child_
// over several reads.
constexpr size_t kReadChunk = 65536;

// The numbers are an offer, the highest values the host accepts: hello() refuses an answer that is
// above any of them.
Frame host_hello(const Limits& offer) {
  Frame hello(FrameType::Hello, MessageId::uint(0));
  hello.meta = trevik::Meta{
      {"initial_credit", CborValue::uint(offer.initial_credit)},
      {"max_chunk", CborValue::uint(offer.max_chunk)},
      {"max_frame", CborValue::uint(offer.max_frame)},
      {"max_reorder_buffer", CborValue::uint(offer.max_reorder_buffer)},
      {"version", CborValue::uint(trevik::kProtocolVersion)},
  };
  return hello;
}

// Whether a CREDIT frame is for the named direction ("request" or "response").
bool credit_for(const Frame& frame, const char* direction) {
  // A missing key, a value that is not text and the other direction all give false, so such a
  // CREDIT frame changes no balance here.
  const CborValue* dir = frame.meta_value("credit_dir");
  return dir != nullptr && dir->as_text() != nullptr && *dir->as_text() == direction;
}

// The size limit for both directions: enqueue() applies it to stamped frames and take_frames() to
// the child's. A negotiated value above kAbsoluteMaxFrame does not raise it.
uint64_t max_frame_of(const Limits& limits) {
  return std::min(limits.max_frame, trevik::kAbsoluteMaxFrame);
}

}  // namespace

// Spawns the child but exchanges nothing with it; the caller still has to call hello(). A spawn
// failure comes back as the error text.
common::Result<std::unique_ptr<TestHost>, std::string> TestHost::start(const ChildSpec& spec) {
  auto child = ChildProcess::spawn(spec);
  if (!child.ok()) return common::err(std::move(child).error());
  return std::unique_ptr<TestHost>(new TestHost(std::move(child).value()));
}

// A test that never looks at violations() still fails here, with the child's standard error beside
// the list. Requests left without an ending are in that list only if finish() ran first.
TestHost::~TestHost() {
  if (!violations().empty()) {
    std::string all;
    for (const std::string& v : violations()) all += "\n  " + v;
    ADD_FAILURE() << "the cartridge broke the frame protocol:" << all << "\nits standard error:\n"
                  << stderr_;
  }
}

// ---- Handshake.

common::Result<Limits, std::string> TestHost::hello(const Limits& offer, Millis timeout) {
  if (auto sent = send(host_hello(offer), timeout); !sent.ok()) {
    return common::err("HELLO not sent: " + sent.error());
  }
  // The reply is taken from the front of received_, not searched for, so the very first frame the
  // child sends has to be its HELLO.
  if (!wait_until([&] { return !received_.empty(); }, timeout)) {
    return common::err(std::string("no HELLO from the cartridge; its standard error:\n") + stderr_);
  }
  // Marks the HELLO as read, so next_frame() starts with the frame after it; max() keeps a
  // position that is already further on from moving back.
  next_unread_ = std::max<size_t>(next_unread_, 1);
  const Frame& reply = received_.front();
  if (reply.frame_type != FrameType::Hello) {
    return common::err("expected HELLO, got " + describe(reply));
  }
  auto version = reply.hello_version();
  if (!version || *version != trevik::CborInt::from_u64(trevik::kProtocolVersion)) {
    return common::err("HELLO version " + (version ? version->to_string() : "absent") +
                       ", expected 6");
  }
  struct Field {
    const char* name;
    std::optional<uint64_t> got;
    uint64_t offered;
  };
  // The order matters: the negotiated limits below are read back by index 0 to 3.
  const Field fields[] = {
      {"max_frame", reply.hello_max_frame(), offer.max_frame},
      {"max_chunk", reply.hello_max_chunk(), offer.max_chunk},
      {"max_reorder_buffer", reply.hello_max_reorder_buffer(), offer.max_reorder_buffer},
      {"initial_credit", reply.hello_initial_credit(), offer.initial_credit},
  };
  // A field must be present and no higher than the offer. With max_chunk offered as 1000, an
  // answer of 800 passes and 1200 is an error.
  for (const Field& f : fields) {
    if (!f.got) return common::err(std::string("HELLO without ") + f.name);
    if (*f.got > f.offered) {
      return common::err(std::string("HELLO ") + f.name + " " + std::to_string(*f.got) +
                         " is above the host's offer " + std::to_string(f.offered));
    }
  }
  // The child's values can be used as they are, because the loop above has shown that none exceeds
  // the host's offer.
  Limits negotiated{.max_frame = *fields[0].got,
                    .max_chunk = *fields[1].got,
                    .max_reorder_buffer = *fields[2].got,
                    .initial_credit = *fields[3].got};
  cartridge_hello_ = reply;
  // Reached only when the whole answer has passed; an early return above leaves the checker's
  // limits as they were.
  checker_.set_limits(negotiated);
  return negotiated;
}

// ---- Sending.

common::Result<void, std::string> TestHost::enqueue(Frame frame, bool stamp) {
  // With `stamp` the frame gets a sequence number, is held to the frame limit and updates the
  // credit and flow records. Without it the frame goes out exactly as built, which lets send_raw()
  // send what the protocol forbids. Nothing is written here; the bytes wait in to_child_ for the
  // next pump().
  if (child_.stdin_fd() < 0) {
    // A failed write also closes the input, so its message is preferred as the real cause.
    return common::err(write_error_.empty() ? std::string("the child's input is closed")
                                            : write_error_);
  }
  // The number has to be in place before encoding, since it travels inside the encoded bytes.
  if (stamp) seq_.assign(frame);
  auto body = trevik::encode_frame(frame);
  if (!body.ok()) return common::err(body.error().to_string());
  // A raw frame is bounded only by what the four-byte length prefix can express.
  uint64_t max = stamp ? max_frame_of(limits()) : UINT32_MAX;
  if (body->size() > max) {
    return common::err(describe(frame) + ": " + std::to_string(body->size()) +
                       " bytes exceed max_frame " + std::to_string(max));
  }
  // The length goes out with its high byte first: a body of 300 bytes (0x12C) gets the prefix 0,
  // 0, 1, 44.
  uint32_t n = static_cast<uint32_t>(body->size());
  const uint8_t prefix[trevik::kLengthPrefixBytes] = {
      static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
      static_cast<uint8_t>(n)};
  to_child_.insert(to_child_.end(), std::begin(prefix), std::end(prefix));
  to_child_.insert(to_child_.end(), body->begin(), body->end());

  if (stamp) {
    if (frame.frame_type == FrameType::Credit && credit_for(frame, "response") && frame.stream_id &&
        frame.credit) {
      // Recorded when the grant is queued, before the child can have read it, so chunks sent on
      // the strength of it never arrive ahead of the checker's knowledge.
      checker_.granted(StreamKey{frame.flow_key(), *frame.stream_id}, *frame.credit);
    }
    // END or ERR is the host's last word on a flow, so its numbering state is dropped, after the
    // frame itself has been numbered.
    if (frame.frame_type == FrameType::End || frame.frame_type == FrameType::Err) {
      seq_.remove(frame.flow_key());
    }
  }
  return {};
}

// Success means the bytes have gone into the pipe, not that the child has acted on them. The error
// is looked at before the queue because write_pending() empties the queue on failure, and an empty
// queue alone would pass for success.
common::Result<void, std::string> TestHost::flush(Millis timeout) {
  wait_until([&] { return to_child_.empty() || !write_error_.empty(); }, timeout);
  if (!write_error_.empty()) return common::err(write_error_);
  if (!to_child_.empty()) {
    return common::err("the child did not read its input within " +
                       std::to_string(timeout.count()) + " ms");
  }
  return {};
}

common::Result<void, std::string> TestHost::send(Frame frame, Millis timeout) {
  if (auto queued = enqueue(std::move(frame), true); !queued.ok()) return queued;
  return flush(timeout);
}

common::Result<void, std::string> TestHost::send_raw(const Frame& frame, Millis timeout) {
  if (auto queued = enqueue(frame, false); !queued.ok()) return queued;
  return flush(timeout);
}

// Uses the fixed id 0, as HELLO does, because the policy belongs to no single request.
common::Result<void, std::string> TestHost::send_policy(trevik::NetworkPolicy policy) {
  Frame frame(FrameType::Policy, MessageId::uint(0));
  frame.meta = trevik::Meta{{"network", CborValue::text(std::string(to_string(policy)))}};
  return send(std::move(frame));
}

// Sends REQ, then the arguments one whole stream after another, then END. If a step after REQ
// fails, no END is sent and the request stays registered, so finish() reports it unless the child
// has ended it.
common::Result<MessageId, std::string> TestHost::request(const std::string& cap,
                                                         const std::vector<Argument>& args,
                                                         std::optional<MessageId> routing_id,
                                                         Millis timeout) {
  auto id = send_req(cap, std::move(routing_id));
  if (!id.ok()) return id;
  for (const Argument& arg : args) {
    if (auto sent = send_argument(*id, arg, timeout); !sent.ok()) {
      return common::err(std::move(sent).error());
    }
  }
  if (auto sent = send_end(*id); !sent.ok()) return common::err(std::move(sent).error());
  return id;
}

common::Result<MessageId, std::string> TestHost::send_req(const std::string& cap,
                                                          std::optional<MessageId> routing_id) {
  MessageId id = MessageId::new_uuid();
  auto req = Frame::req(id, cap, Bytes{}, "application/cbor");
  if (!req.ok()) return common::err(req.error().text);
  req->routing_id = routing_id;
  Request request;
  request.routing_id = std::move(routing_id);
  // Registered before sending, because send() also reads: an answer arriving during it would
  // otherwise find no request and be missing from the Response.
  requests_.insert_or_assign(id, std::move(request));
  if (auto sent = send(std::move(req).value()); !sent.ok()) {
    return common::err(std::move(sent).error());
  }
  return id;
}

// Sends one argument as a stream of its own: a start, one CHUNK per value, and an end carrying the
// chunk count. An argument without values gives just the start and an end with count 0. Returns
// the stream id, numbered per request.
common::Result<std::string, std::string> TestHost::send_argument(const MessageId& id,
                                                                 const Argument& arg,
                                                                 Millis timeout) {
  Request* request = find_request(id);
  if (request == nullptr) return common::err("no request " + id.debug_string());
  const std::optional<MessageId> routing_id = request->routing_id;
  const std::string stream_id = "arg-" + std::to_string(request->next_stream++);
  const StreamKey key{flow_of(id), stream_id};

  Frame start = Frame::stream_start(id, stream_id, arg.media_urn, std::nullopt);
  start.routing_id = routing_id;
  if (auto sent = send(std::move(start), timeout); !sent.ok()) {
    return common::err(std::move(sent).error());
  }
  // The opening balance for this stream; on_frame() adds to it for each CREDIT the child sends
  // with direction "request".
  send_credit_[key] = static_cast<int64_t>(limits().initial_credit);

  uint64_t index = 0;
  for (const CborValue& value : arg.values) {
    // A chunk costs one credit whatever its size. With an initial credit of 2, the third value
    // waits here until the child grants more, and the wait itself reads that grant. A write error
    // ends the wait too, so that send() below reports it instead of a lack of credit.
    if (!wait_until([&] { return send_credit_[key] > 0 || !write_error_.empty(); }, timeout)) {
      return common::err("no credit from the cartridge for stream " + stream_id);
    }
    auto payload = trevik::encode_cbor(value);
    if (!payload.ok()) return common::err(std::move(payload).error());
    // Computed before the payload is moved into the frame on the next line.
    uint64_t checksum = fnv1a64(*payload);
    Frame chunk = Frame::chunk(id, stream_id, 0, std::move(payload).value(), index++, checksum);
    chunk.routing_id = routing_id;
    if (auto sent = send(std::move(chunk), timeout); !sent.ok()) {
      return common::err(std::move(sent).error());
    }
    --send_credit_[key];
  }
  // After the loop `index` is the number of chunks sent: three values use indexes 0, 1 and 2 and
  // leave 3.
  Frame end = Frame::stream_end(id, stream_id, index);
  end.routing_id = routing_id;
  if (auto sent = send(std::move(end), timeout); !sent.ok()) {
    return common::err(std::move(sent).error());
  }
  return stream_id;
}

common::Result<void, std::string> TestHost::send_end(const MessageId& id) {
  Frame end = Frame::end(id, std::nullopt);
  end.routing_id = flow_of(id).routing_id;
  return send(std::move(end));
}

// Only sends the frame. The request stays open until the child answers with END or ERR, and
// finish() counts a missing ending as a violation.
common::Result<void, std::string> TestHost::cancel(const MessageId& id,
                                                   const trevik::CancelReason& reason) {
  Frame frame = Frame::cancel(id, reason);
  frame.routing_id = flow_of(id).routing_id;
  return send(std::move(frame));
}

// Gives the child `n` more chunks on one of its response streams. enqueue() passes the grant on to
// the checker, so manual and automatic grants share one balance.
common::Result<void, std::string> TestHost::grant(const MessageId& id, const std::string& stream_id,
                                                  uint64_t n) {
  Frame frame = Frame::credit_frame(id, stream_id, n, /*response=*/true);
  frame.routing_id = flow_of(id).routing_id;
  return send(std::move(frame));
}

common::Result<Frame, std::string> TestHost::heartbeat(std::optional<trevik::Meta> meta,
                                                       Millis timeout) {
  const MessageId id = MessageId::new_uuid();
  Frame frame(FrameType::Heartbeat, id);
  frame.meta = std::move(meta);
  // Noted before sending, since the answer may already be read while send() is still flushing.
  const size_t from = received_.size();
  if (auto sent = send(std::move(frame), timeout); !sent.ok()) {
    return common::err(std::move(sent).error());
  }
  std::optional<Frame> answer;
  wait_until(
      [&] {
        for (size_t i = from; i < received_.size() && !answer; ++i) {
          const Frame& f = received_[i];
          // An ERR with the same id counts as an answer as well, so the caller has to look at the
          // frame type.
          bool kind = f.frame_type == FrameType::Heartbeat || f.frame_type == FrameType::Err;
          if (kind && f.id == id) answer = f;
        }
        return answer.has_value();
      },
      timeout);
  if (!answer) return common::err("no answer to HEARTBEAT " + id.debug_string());
  return *std::move(answer);
}

// ---- Receiving.

std::optional<Frame> TestHost::next_frame(Millis timeout) {
  // Steps through received_ without removing anything: frames that collect() or heartbeat() have
  // already looked at are still returned here, in order of arrival.
  if (!wait_until([&] { return next_unread_ < received_.size(); }, timeout)) return std::nullopt;
  return received_[next_unread_++];
}

// Returns a copy of what has arrived, which is partial after a time-out, so check complete() on
// it. An id that was never registered gives an empty Response at once instead of waiting.
Response TestHost::collect(const MessageId& id, Millis timeout) {
  wait_until(
      [&] {
        const Request* request = find_request(id);
        return request == nullptr || request->response.complete();
      },
      timeout);
  const Request* request = find_request(id);
  return request != nullptr ? request->response : Response{};
}

std::optional<int64_t> TestHost::credit(const MessageId& id, const std::string& stream_id) const {
  return checker_.credit(StreamKey{flow_of(id), stream_id});
}

TestHost::Request* TestHost::find_request(const MessageId& id) {
  auto it = requests_.find(id);
  return it == requests_.end() ? nullptr : &it->second;
}

// An unregistered id gives a flow without a routing id, so cancel(), grant() and send_end() still
// send their frame for it.
trevik::FlowKey TestHost::flow_of(const MessageId& id) const {
  auto it = requests_.find(id);
  return trevik::FlowKey{id, it == requests_.end() ? std::nullopt : it->second.routing_id};
}

// ---- The child.

void TestHost::close_stdin() {
  // Queued grants are part of what the host said; give the child a moment to take them.
  if (child_.stdin_fd() >= 0) (void)flush(Millis{10000});
  // Bytes the flush could not deliver in time are dropped along with the pipe, so later waits do
  // not count them as work left to do.
  child_.close_stdin();
  to_child_.clear();
}

// Does not close the child's input. A child that runs until its input ends needs close_stdin()
// first, or finish() instead.
std::optional<ExitStatus> TestHost::wait_exit(Millis timeout) {
  wait_until([&] { return child_.exit_status().has_value(); }, timeout);
  return child_.exit_status();
}

// Closing the input tells the child to end. Waiting for both output pipes as well as the exit
// status makes sure its last frames are read before the requests are judged. On a time-out the
// result is empty and open requests are not reported.
std::optional<ExitStatus> TestHost::finish(Millis timeout) {
  close_stdin();
  if (!wait_until([&] { return output_done() && child_.exit_status(); }, timeout)) {
    return std::nullopt;
  }
  for (const auto& [id, request] : requests_) {
    if (!request.response.complete()) {
      checker_.add_violation("request " + id.debug_string() + " ended with neither END nor ERR");
    }
  }
  return child_.exit_status();
}

// Unlike finish(), this records no violation for requests that were still open.
ExitStatus TestHost::kill() {
  ExitStatus status = child_.kill();
  // Its pipes are closed now (unless something else holds them): read what is left.
  wait_until([&] { return output_done(); }, Millis{10000});
  return status;
}

// A descriptor below zero means closed; read_stdout() and read_stderr() close theirs at end of
// file or on a read error.
bool TestHost::output_done() const { return child_.stdout_fd() < 0 && child_.stderr_fd() < 0; }

// ---- I/O.

bool TestHost::wait_until(const std::function<bool()>& done, Millis timeout) {
  // The condition is tested before the clock, so one that already holds succeeds even with a zero
  // time-out, while one that does not then fails without any I/O.
  const auto deadline = Clock::now() + timeout;
  while (!done()) {
    const auto now = Clock::now();
    if (now >= deadline) return false;
    bool nothing_to_write = to_child_.empty() || child_.stdin_fd() < 0;
    // With no descriptor left to watch, no event can make the condition true, and pump() would
    // return at once; without this exit the loop would spin until the deadline.
    if (output_done() && child_.exit_fd() < 0 && nothing_to_write) return false;
    // Rounded up, so that the last 0.4 ms become a 1 ms wait; rounding down to 0 would make poll()
    // return immediately, over and over.
    pump(std::chrono::ceil<Millis>(deadline - now));
  }
  return true;
}

void TestHost::pump(Millis wait) {
  enum Role { kStdin, kStdout, kStderr, kExit };
  pollfd fds[4];
  Role roles[4];
  int n = 0;
  // Closed descriptors are left out, so the entries stay packed, and roles[i] says which pipe
  // fds[i] is.
  auto watch = [&](int fd, short events, Role role) {
    if (fd < 0) return;
    fds[n] = pollfd{.fd = fd, .events = events, .revents = 0};
    roles[n++] = role;
  };
  // Watched only while bytes are queued: a pipe with room is always ready for writing, and poll()
  // would otherwise never wait.
  if (!to_child_.empty()) watch(child_.stdin_fd(), POLLOUT, kStdin);
  watch(child_.stdout_fd(), POLLIN, kStdout);
  watch(child_.stderr_fd(), POLLIN, kStderr);
  watch(child_.exit_fd(), POLLIN, kExit);
  if (n == 0) return;
  if (::poll(fds, n, static_cast<int>(std::min<Millis::rep>(wait.count(), INT32_MAX))) <= 0) {
    return;  // timed out or interrupted: the caller looks at its deadline
  }
  for (int i = 0; i < n; ++i) {
    // Hang-ups and errors are reported even though they were not asked for. They go to the same
    // handlers, which learn of them from their read or write.
    if (fds[i].revents == 0) continue;
    switch (roles[i]) {
      case kStdin:
        write_pending();
        break;
      case kStdout:
        read_stdout();
        break;
      case kStderr:
        read_stderr();
        break;
      case kExit:
        child_.try_reap();
        break;
    }
  }
}

// A write may take just part of the queue; that part is removed and the rest follows at the next
// pump.
void TestHost::write_pending() {
  ssize_t n = ::write(child_.stdin_fd(), to_child_.data(), to_child_.size());
  if (n > 0) {
    to_child_.erase(to_child_.begin(), to_child_.begin() + n);
  } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
    // A lasting failure: the message is kept for flush() and enqueue(), and the queue is emptied
    // because nothing can be delivered any more. EAGAIN and EINTR leave the queue untouched for
    // another try.
    write_error_ = std::string("writing to the child's input: ") + std::strerror(errno);
    to_child_.clear();
    child_.close_stdin();
  }
}

void TestHost::read_stdout() {
  const size_t had = from_child_.size();
  // Reads straight onto the end of the unparsed bytes, then trims to what came. With 10 bytes
  // held, a read of 100 leaves 110, and a read that returns 0 or -1 leaves the 10.
  from_child_.resize(had + kReadChunk);
  ssize_t n = ::read(child_.stdout_fd(), from_child_.data() + had, kReadChunk);
  from_child_.resize(had + std::max<ssize_t>(n, 0));
  if (n > 0) {
    take_frames();
    return;
  }
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n < 0) checker_.add_violation(std::string("reading the child's output: ") + strerror(errno));
  // At the end of the output any leftover is an incomplete frame, because take_frames() has
  // removed the whole ones. After a broken length the leftover has already been reported.
  if (!from_child_.empty() && !framing_broken_) {
    checker_.add_violation("the cartridge's output ends inside a frame (" +
                           std::to_string(from_child_.size()) + " bytes left)");
  }
  child_.close_stdout();
}

void TestHost::read_stderr() {
  char buf[4096];
  ssize_t n = ::read(child_.stderr_fd(), buf, sizeof buf);
  if (n > 0) {
    stderr_.append(buf, static_cast<size_t>(n));
  } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
    // End of file is tested before errno, which has a meaning only after a failed read.
    child_.close_stderr();
  }
}

// Cuts whole frames off the front of from_child_ and keeps an unfinished one for the next read. A
// prefix of 0, 0, 0, 5 with five body bytes and two further bytes yields one frame, moves `pos` to
// 9 and leaves the two bytes.
void TestHost::take_frames() {
  size_t pos = 0;
  while (from_child_.size() - pos >= trevik::kLengthPrefixBytes) {
    const uint8_t* p = from_child_.data() + pos;
    // Each byte is widened before the shift, so a first byte of 0x80 or more cannot run into the
    // sign bit of an int.
    const uint64_t n =
        (uint64_t{p[0]} << 24) | (uint64_t{p[1]} << 16) | (uint64_t{p[2]} << 8) | uint64_t{p[3]};
    const uint64_t max = max_frame_of(limits());
    if (n > max) {
      // The rest of the stream cannot be told apart from this body: stop reading.
      checker_.add_violation("the cartridge sent a frame of " + std::to_string(n) + " bytes (max " +
                             std::to_string(max) + ")");
      framing_broken_ = true;
      child_.close_stdout();
      break;
    }
    // The body has not fully arrived; `pos` stays at the prefix, so the length is read again next
    // time.
    if (from_child_.size() - pos - trevik::kLengthPrefixBytes < n) break;
    auto frame = trevik::decode_frame(
        std::span<const uint8_t>(p + trevik::kLengthPrefixBytes, static_cast<size_t>(n)));
    // Moved on before the decoding result is checked: the length alone marks where the next frame
    // starts, so one refused body does not lose the frames behind it.
    pos += trevik::kLengthPrefixBytes + n;
    if (!frame.ok()) {
      checker_.add_violation("the cartridge sent a frame the decoder refuses: " +
                             frame.error().to_string());
      continue;
    }
    on_frame(std::move(frame).value());
  }
  from_child_.erase(from_child_.begin(), from_child_.begin() + static_cast<ptrdiff_t>(pos));
}

void TestHost::on_frame(Frame frame) {
  // The checker goes first because auto_grant() below relies on its balance for this stream.
  checker_.received(frame);
  if (frame.frame_type == FrameType::Credit && credit_for(frame, "request") && frame.stream_id &&
      frame.credit) {
    auto it = send_credit_.find(StreamKey{frame.flow_key(), *frame.stream_id});
    // This is what lets a send_argument() waiting for credit continue. Credit for a stream the
    // host has not opened is ignored.
    if (it != send_credit_.end()) it->second += static_cast<int64_t>(*frame.credit);
  }
  if (Request* request = find_request(frame.id)) add_to_response(*request, frame);
  if (frame.frame_type == FrameType::Chunk && auto_credit_ && frame.stream_id) {
    auto_grant(StreamKey{frame.flow_key(), *frame.stream_id});
  }
  // Last, because the frame is moved away and the steps above still read it.
  received_.push_back(std::move(frame));
}

// Files the frame under its request. Frames without a stream id match no stream, and chunks or
// ends for a stream that never started are kept in `frames` alone. The iterator found here must
// not be used after the StreamStart case grows the vector.
void TestHost::add_to_response(Request& request, const Frame& frame) {
  Response& response = request.response;
  response.frames.push_back(frame);
  auto stream =
      std::find_if(response.streams.begin(), response.streams.end(),
                   [&](const ResponseStream& s) { return s.stream_id == frame.stream_id; });
  switch (frame.frame_type) {
    case FrameType::StreamStart:
      response.streams.emplace_back();
      response.streams.back().stream_id = frame.stream_id.value_or("");
      response.streams.back().media_urn = frame.media_urn.value_or("");
      response.streams.back().output = frame.output;
      response.streams.back().is_sequence = frame.is_sequence.value_or(false);
      break;
    case FrameType::Chunk:
      // Chunks of a sequence stream are not decoded into values; their payloads remain available
      // in `frames`.
      if (stream != response.streams.end() && !stream->is_sequence && frame.payload) {
        // A payload that is not one value is the checker's to report.
        if (auto item = trevik::read_cbor_item(*frame.payload); item.ok()) {
          stream->values.push_back(std::move(item->value));
        }
      }
      break;
    case FrameType::StreamEnd:
      if (stream != response.streams.end()) stream->ended = true;
      break;
    case FrameType::Log:
      response.logs.push_back(frame);
      break;
    case FrameType::End:
      // The first END or ERR settles the response; a later one is still kept in `frames` but
      // changes nothing.
      if (!response.complete()) response.end = frame;
      break;
    case FrameType::Err:
      if (!response.complete()) response.err = frame;
      break;
    default:
      break;
  }
}

// Refills a response stream to the initial credit once half or less is left. With an initial
// credit of 10, a balance of 6 does nothing and 5 grants 5; with 1, half rounds down to 0, so the
// grant comes when the balance reaches 0. A stream the checker has no balance for is skipped.
void TestHost::auto_grant(const StreamKey& stream) {
  std::optional<int64_t> left = checker_.credit(stream);
  const auto initial = static_cast<int64_t>(limits().initial_credit);
  if (!left || *left > initial / 2) return;
  // Queued with enqueue() and not sent with send(), which would pump again and change from_child_
  // while take_frames() is still walking through it.
  Frame frame = Frame::credit_frame(stream.flow.id, stream.stream_id,
                                    static_cast<uint64_t>(initial - *left), /*response=*/true);
  frame.routing_id = stream.flow.routing_id;
  // Written by the pump that is running now; a child that has closed its input
  // has no use for it.
  (void)enqueue(std::move(frame), true);
}

}  // namespace test_support
