// SilencingFront: a front for a test server that can turn silent, as a model
// hub that hangs does: it accepts every connection and never answers one.
//
// It listens on 127.0.0.1 at a port the system picks. Until silence(), it
// relays every connection it accepts to the server behind it (on 127.0.0.1 at
// the port it was given), bytes both ways as they come, and closes each side
// once the other has closed and everything it sent has been passed on. From
// silence() on, nothing passes any more: a connection accepted then is never
// answered, and the connections that were relayed carry nothing more either
// way. What a client sends then is read and dropped (and counted), so a
// request waits for an answer that never comes, until its client gives up or
// the front goes.
//
// One thread polls every socket, waking at least every 50 ms to see whether it
// is to stop; at most kMaxConnections are held at once (more are closed at
// once). Destruction closes every socket. Thread-safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

namespace test_support {

class SilencingFront {
 public:
  static constexpr size_t kMaxConnections = 256;

  explicit SilencingFront(uint16_t backend_port);
  SilencingFront(const SilencingFront&) = delete;
  SilencingFront& operator=(const SilencingFront&) = delete;
  ~SilencingFront();

  uint16_t port() const { return port_; }
  std::string base_url() const;

  // From now on nothing is answered or passed on (see above).
  void silence() { silent_.store(true); }

  // Connections accepted so far.
  uint64_t accepted() const { return accepted_.load(); }
  // Bytes clients sent since silence(), which nothing answers.
  uint64_t unanswered_bytes() const { return unanswered_bytes_.load(); }

 private:
  void poll_loop();

  uint16_t backend_port_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> silent_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> accepted_{0};
  std::atomic<uint64_t> unanswered_bytes_{0};
  std::thread poller_;
};

}  // namespace test_support
