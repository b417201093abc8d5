// Host frame mode run inside the test process: run_cbor_mode on a thread of
// its own over three real pipes (frames in, frames out, standard error), the
// host's end of them with bounded reads, and handler tasks the test scripts.
//
// Every wait is bounded: a frame or a result that does not come in time fails
// the test (a run that never ends stops the process with a message, as a
// thread cannot be abandoned safely).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "cap/standard/caps.h"
#include "support/latch.h"
#include "trevik/cartridge_runtime/cartridge_runtime.h"
#include "trevik/cartridge_runtime/host_mode.h"
#include "trevik/frame.h"
#include "trevik/frame_codec.h"
#include "trevik/io/frame_format.h"

namespace trevik::cartridge_runtime::testing {

inline constexpr std::chrono::seconds kFrameWait{30};

// A runtime whose manifest holds only the identity cap, with an op registered for kWorkCap.
inline const std::string kWorkCap = "cap:in=media:;op=work;out=media:";

inline CartridgeRuntime work_runtime() {
  CartridgeRuntime runtime = CartridgeRuntime::with_manifest(
      CapManifest::create("vantorel", "1.0.0", CartridgeChannel::Nightly, std::nullopt, "d",
                          {CapGroup{"g", {cap::identity_cap()}, {}}}));
  runtime.register_op(kWorkCap, [] { return ops::OpPtr(); });
  return runtime;
}

// The values a host puts in its HELLO; absent ones are left out of the meta.
struct HostHello {
  std::optional<CborValue> version = CborValue::uint(6);
  std::optional<CborValue> max_frame = CborValue::uint(kOwnLimits.max_frame);
  std::optional<CborValue> max_chunk = CborValue::uint(kOwnLimits.max_chunk);
  std::optional<CborValue> max_reorder_buffer = CborValue::uint(kOwnLimits.max_reorder_buffer);
  std::optional<CborValue> initial_credit = CborValue::uint(kOwnLimits.initial_credit);

  Frame frame() const {
    Frame f(FrameType::Hello, MessageId::uint(0));
    Meta meta;
    auto put = [&](const char* key, const std::optional<CborValue>& v) {
      if (v) meta.emplace(key, *v);
    };
    put("version", version);
    put("max_frame", max_frame);
    put("max_chunk", max_chunk);
    put("max_reorder_buffer", max_reorder_buffer);
    put("initial_credit", initial_credit);
    f.meta = std::move(meta);
    return f;
  }
};

// A pipe whose ends are closed on destruction unless taken.
struct PipeFds {
  PipeFds() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe2 failed";
    read = fds[0];
    write = fds[1];
  }
  ~PipeFds() {
    close_read();
    close_write();
  }
  PipeFds(const PipeFds&) = delete;
  PipeFds& operator=(const PipeFds&) = delete;
  void close_read() {
    if (read >= 0) ::close(read);
    read = -1;
  }
  void close_write() {
    if (write >= 0) ::close(write);
    write = -1;
  }
  int read = -1;
  int write = -1;
};

// Reads length-prefixed frames from a descriptor with a deadline.
class FrameSource {
 public:
  explicit FrameSource(int fd) : fd_(fd) {}

  // The next frame; nothing at the end of the stream. A frame that does not
  // come within `wait` fails the test and gives nothing.
  std::optional<Frame> next(std::chrono::milliseconds wait = kFrameWait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (std::optional<Frame> frame = take()) return frame;
      if (eof_) return std::nullopt;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        ADD_FAILURE() << "no frame from the cartridge within " << wait.count() << " ms";
        return std::nullopt;
      }
      fill(static_cast<int>(std::min<int64_t>(left.count(), 100)));
    }
  }

  // Whether no byte of a further frame is waiting now (nothing is read ahead
  // of what next() returned but the bytes it buffers).
  bool nothing_pending() {
    fill(0);
    return buf_.empty();
  }

  // Reads until the end of the stream within the wait; the frames read.
  std::vector<Frame> until_end(std::chrono::milliseconds wait = kFrameWait) {
    std::vector<Frame> frames;
    while (std::optional<Frame> frame = next(wait)) frames.push_back(std::move(*frame));
    return frames;
  }

  bool at_end() const { return eof_ && buf_.empty(); }

 private:
  std::optional<Frame> take() {
    if (buf_.size() < kLengthPrefixBytes) return std::nullopt;
    size_t len = (size_t{buf_[0]} << 24) | (size_t{buf_[1]} << 16) | (size_t{buf_[2]} << 8) |
                 size_t{buf_[3]};
    if (buf_.size() - kLengthPrefixBytes < len) return std::nullopt;
    auto frame = decode_frame(std::span<const uint8_t>(buf_.data() + kLengthPrefixBytes, len));
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(kLengthPrefixBytes + len));
    if (!frame.ok()) {
      ADD_FAILURE() << "undecodable frame from the cartridge: " << frame.error();
      return std::nullopt;
    }
    return std::move(frame).value();
  }

  void fill(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return;
    uint8_t chunk[65536];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n == 0) eof_ = true;
    if (n > 0) buf_.insert(buf_.end(), chunk, chunk + n);
  }

  int fd_;
  std::vector<uint8_t> buf_;
  bool eof_ = false;
};

// The writes of one frame, as a host sends it.
inline void send_frame(int fd, const Frame& frame) {
  auto body = encode_frame(frame);
  ASSERT_TRUE(body.ok()) << body.error();
  std::vector<uint8_t> bytes = {
      static_cast<uint8_t>(body->size() >> 24), static_cast<uint8_t>(body->size() >> 16),
      static_cast<uint8_t>(body->size() >> 8), static_cast<uint8_t>(body->size())};
  bytes.insert(bytes.end(), body->begin(), body->end());
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GT(n, 0) << "the cartridge's input is closed";
    off += static_cast<size_t>(n);
  }
}

// A request of the host for `cap` (no routing id, empty payload).
inline Frame req(MessageId id, const std::string& cap) {
  return Frame::req(id, cap, {}, "application/cbor").value();
}

inline Frame policy(const char* network) {
  Frame f(FrameType::Policy, MessageId::uint(0));
  f.meta = Meta{{"network", CborValue::text(network)}};
  return f;
}

inline Frame cancel(MessageId id, std::optional<std::string> code = std::nullopt) {
  CancelReason reason;
  reason.code = std::move(code);
  return Frame::cancel(id, reason);
}

inline Frame heartbeat(MessageId id, std::optional<std::string> desired = std::nullopt) {
  Frame f(FrameType::Heartbeat, id);
  if (desired)
    f.meta =
        Meta{{"desired_capacities", CborValue::bytes(Bytes(desired->begin(), desired->end()))}};
  return f;
}

inline std::string meta_text(const Frame& f, const char* key) {
  const CborValue* v = f.meta_value(key);
  return v != nullptr && v->as_text() != nullptr ? *v->as_text() : std::string();
}

// One run of host frame mode in this process. The runtime must outlive it.
class InProcessHost {
 public:
  InProcessHost(const CartridgeRuntime& runtime, LauncherFactory launcher)
      : out_source_(out_.read), err_source_fd_(err_.read) {
    HostModeIo io{in_.read, out_.write, err_.write};
    std::promise<common::Result<void, RuntimeError>> promise;
    result_ = promise.get_future();
    thread_ = std::thread(
        [&runtime, launcher = std::move(launcher), io, promise = std::move(promise)]() mutable {
          promise.set_value(run_cbor_mode(runtime, launcher, io));
        });
  }
  ~InProcessHost() {
    close_input();
    (void)result();
    thread_.join();
  }
  InProcessHost(const InProcessHost&) = delete;
  InProcessHost& operator=(const InProcessHost&) = delete;

  void send(const Frame& frame) { send_frame(in_.write, frame); }
  std::optional<Frame> next(std::chrono::milliseconds wait = kFrameWait) {
    return out_source_.next(wait);
  }
  FrameSource& frames() { return out_source_; }

  // The HELLO exchange; the cartridge's reply.
  Frame hello(const HostHello& hello = {}) {
    send(hello.frame());
    std::optional<Frame> reply = next();
    if (!reply) {
      ADD_FAILURE() << "no HELLO reply";
      return Frame(FrameType::Hello, MessageId::uint(0));
    }
    return std::move(*reply);
  }
  // HELLO with the default limits, then POLICY "full".
  void open() {
    EXPECT_EQ(hello().frame_type, FrameType::Hello);
    send(policy("full"));
  }

  // The host stops writing: the cartridge sees the end of its input.
  void close_input() { in_.close_write(); }
  // The host stops reading: the cartridge's next write fails. Frames can no
  // longer be read after this.
  void close_output() { out_.close_read(); }

  // Whether run_cbor_mode has returned; waits up to `wait` for it.
  bool wait_finished(std::chrono::milliseconds wait) {
    return done_ || result_.wait_for(wait) == std::future_status::ready;
  }
  bool finished() { return wait_finished(std::chrono::milliseconds(0)); }

  // What run_cbor_mode returned; waits for it (a minute at most, else the
  // process stops: the run's thread cannot be left behind).
  const common::Result<void, RuntimeError>& result() {
    if (!done_) {
      if (result_.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        std::fprintf(stderr, "host frame mode did not end within 60 s\n");
        std::abort();
      }
      done_.emplace(result_.get());
    }
    return *done_;
  }

  // The descriptor the cartridge was given as standard output (pointed at the
  // error pipe once the run has started).
  int cartridge_stdout() const { return out_.write; }
  // Everything on the error pipe so far (reads without waiting).
  std::string error_output() {
    std::string text;
    char buf[4096];
    for (;;) {
      pollfd p{err_source_fd_, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) break;
      ssize_t n = ::read(err_source_fd_, buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    return text;
  }

 private:
  PipeFds in_, out_, err_;
  FrameSource out_source_;
  int err_source_fd_;
  std::thread thread_;
  std::future<common::Result<void, RuntimeError>> result_;
  std::optional<common::Result<void, RuntimeError>> done_;
};

// A one-shot latch for scripted handlers.
using test_support::Latch;

// One request as a scripted handler sees it.
struct FakeRequest {
  HandlerStart start;
  HandlerContext context;

  const MessageId& id() const { return start.request.request_id; }

  // Input frames until END or ERR (included) or until the input is cut; the
  // frames, and whether the input ended with END or ERR.
  std::pair<std::vector<Frame>, bool> read_input() {
    std::vector<Frame> frames;
    for (;;) {
      auto got = start.request.input.recv_for(std::chrono::seconds(60));
      if (got.status != common::RecvStatus::kItem) return {std::move(frames), false};
      bool last = got.item->frame_type == FrameType::End || got.item->frame_type == FrameType::Err;
      frames.push_back(std::move(*got.item));
      if (last) return {std::move(frames), true};
    }
  }

  void send(Frame frame) {
    frame.routing_id = start.request.routing_id;
    (void)context.output.send(std::move(frame));
  }
  // END, when the handler wins the terminal claim.
  void end_ok() {
    if (start.claim.for_handler()) send(Frame::end_ok_with(id(), std::nullopt, 1.0, std::nullopt));
  }
  void err(const std::string& message) {
    if (start.claim.for_handler()) {
      send(Frame::err(id(), "HANDLER_ERROR", AttributionClass::Internal, message, std::nullopt)
               .value());
    }
  }
};

using FakeBody = std::function<void(FakeRequest&)>;

// Handler tasks that run `body` on the host task pool, then report themselves
// finished, as real handler tasks do.
inline LauncherFactory fake_launcher(FakeBody body) {
  return [body](HandlerContext context) -> HandlerLauncher {
    return [body, context](HandlerStart start) -> HandlerTask {
      auto request = std::make_shared<FakeRequest>(FakeRequest{std::move(start), context});
      auto done = std::make_shared<std::promise<void>>();
      HandlerTask task(done->get_future().share());
      bool submitted = context.pool->submit([body, request, done] {
        body(*request);
        {
          // The task's hold on the connection ends with it.
          FakeRequest released = std::move(*request);
          (void)released.context.finished.send(released.id());
        }
        done->set_value();
      });
      if (!submitted) ADD_FAILURE() << "the pool refused a handler task";
      return task;
    };
  };
}

// The common handler: reads its input to its end, then ends with END.
inline void drain_then_end(FakeRequest& request) {
  (void)request.read_input();
  request.end_ok();
}

}  // namespace trevik::cartridge_runtime::testing
