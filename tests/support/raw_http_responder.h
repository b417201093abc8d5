// RawHttpResponder: a TCP responder for byte-level faults, and RefusedPort.
//
// The responder listens on 127.0.0.1 at a port the system picks and serves one
// connection at a time: it reads the request head (up to the blank line, at
// most 64 KiB, for at most two seconds), records it, waits the step's pause,
// writes the step's bytes exactly as given, optionally waits for release(),
// and then closes the connection, resets it, or holds it open until stop(). Connection i gets step
// i, the last step repeating. Every wait is bounded by kMaxWait and ends when the responder stops.
//
// RefusedPort holds a port on 127.0.0.1 that is bound but not listening, so a
// connection to it is refused at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace test_support {

struct RawStep {
  enum class Then { Close, Reset, Hold };
  std::string bytes;  // sent as given after the request head was read
  Then then = Then::Close;
  std::chrono::milliseconds pause{0};  // before the bytes
  // After the bytes, wait for release() before the ending (so a test can let
  // the client read them first).
  bool wait_for_release = false;
};

class RawHttpResponder {
 public:
  static constexpr std::chrono::milliseconds kMaxWait{10000};

  explicit RawHttpResponder(std::vector<RawStep> steps);
  RawHttpResponder(const RawHttpResponder&) = delete;
  RawHttpResponder& operator=(const RawHttpResponder&) = delete;
  ~RawHttpResponder();

  uint16_t port() const;
  std::string base_url() const;

  // The request heads received, in order.
  std::vector<std::string> request_heads() const;
  size_t connections() const;
  bool wait_for_connections(size_t n, std::chrono::milliseconds timeout) const;

  // Lets a step waiting for release end its connection.
  void release();

  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class RefusedPort {
 public:
  RefusedPort();
  RefusedPort(const RefusedPort&) = delete;
  RefusedPort& operator=(const RefusedPort&) = delete;
  ~RefusedPort();

  uint16_t port() const { return port_; }
  std::string base_url() const;

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace test_support
