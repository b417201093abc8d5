// SilentHub: a model hub that has stopped answering, for the host-memory
// benchmark: a socket on 127.0.0.1 that accepts every connection and never
// sends a byte. What a client sends is read and dropped; a connection its
// client closes is closed here too, so a long run holds only the connections
// its clients still wait on.
//
// It listens from construction until destruction, which closes the listening
// socket and every connection. One thread polls them all, waking at least
// every 100 ms to see whether it is to stop. Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

namespace bench {

class SilentHub {
 public:
  // Listens on `port` of 127.0.0.1 (0: a port the system picks), reusing a
  // port another server has just let go of.
  explicit SilentHub(uint16_t port);
  SilentHub(const SilentHub&) = delete;
  SilentHub& operator=(const SilentHub&) = delete;
  ~SilentHub();

  // False when the socket could not be set up (then nothing is accepted).
  bool listening() const { return listen_fd_ >= 0; }
  uint16_t port() const { return port_; }
  // Connections accepted so far, and the most held open at once.
  uint64_t accepted() const { return accepted_.load(); }
  uint64_t most_open() const { return most_open_.load(); }

 private:
  void poll_loop();

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> accepted_{0};
  std::atomic<uint64_t> most_open_{0};
  std::thread poller_;
};

}  // namespace bench
