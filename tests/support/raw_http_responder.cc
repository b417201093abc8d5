/*
 * Serves scripted raw bytes over loopback, one connection at a time, from a single background
 * thread. run accepts and picks the step by connection number; serve records the request head,
 * pauses if the step asks, sends the bytes and ends the connection as the step says. Test threads
 * follow progress through mu and changed, and steer it with release and stop. The steps and the
 * listening socket are set before the thread starts, so it reads them without the lock.
 * RefusedPort covers the opposite case, a port where nothing listens.
 */
#include "support/raw_http_responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/fatal.h"

namespace test_support {
namespace {

constexpr size_t kMaxHead = 64 * 1024;
constexpr size_t kMaxConnections = 1024;

using Clock = std::chrono::steady_clock;

// A socket bound to 127.0.0.1 at a free port; its port through `port`.
int bind_loopback(uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) common::fatal("RawHttpResponder: socket() failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free one; getsockname below reads back which.
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    common::fatal("RawHttpResponder: cannot bind 127.0.0.1");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

struct RawHttpResponder::Impl {
  std::vector<RawStep> steps;
  int listen_fd = -1;
  uint16_t port = 0;
  std::thread thread;

  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::vector<std::string> heads;  // guarded by mu
  size_t accepted = 0;             // guarded by mu
  bool stopping = false;           // guarded by mu
  uint64_t releases = 0;           // guarded by mu

  bool is_stopping() {
    std::lock_guard lock(mu);
    return stopping;
  }

  // The wait ends early once stop sets stopping, so a long pause does not hold up the join.
  void bounded_wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    changed.wait_for(lock, std::min(limit, kMaxWait), [&] { return stopping; });
  }

  // Returns whatever has arrived when it ends, so a head may be incomplete, empty, or followed by
  // body bytes read in the same recv. The cap is tested before each recv of up to 4096 bytes, so
  // 65535 bytes held can still grow to 69631.
  std::string read_head(int fd) {
    std::string head;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    char buf[4096];
    // Ends at the blank line, the size cap, the deadline, EOF or an error.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < kMaxHead) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0 || is_stopping()) break;
      pollfd p{fd, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 50)));
      if (r < 0) break;
      if (r == 0) continue;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    return head;
  }

  void send_all(int fd, const std::string& bytes) {
    size_t off = 0;
    // Each pass sends something or gives up.
    while (off < bytes.size()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE,
      // which by default would end the test.
      ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }

  void serve(int fd, const RawStep& step) {
    std::string head = read_head(fd);
    {
      std::lock_guard lock(mu);
      heads.push_back(std::move(head));
    }
    changed.notify_all();
    if (step.pause.count() > 0) bounded_wait(step.pause);
    if (step.wait_for_release) {
      // Count the release from before the bytes went out, so that a release
      // sent as soon as the client has read them is not missed.
      uint64_t seen;
      {
        std::lock_guard lock(mu);
        seen = releases;
      }
      send_all(fd, step.bytes);
      std::unique_lock lock(mu);
      // Comparing a counter leaves out earlier releases: with seen at 3, the wait ends when a
      // later release makes it 4.
      changed.wait_for(lock, kMaxWait, [&] { return stopping || releases != seen; });
    } else {
      send_all(fd, step.bytes);
    }
    switch (step.then) {
      case RawStep::Then::Close:
        ::shutdown(fd, SHUT_WR);
        break;
      case RawStep::Then::Reset: {
        // Lingering on with a time of 0 makes the close below reset the connection and drop unsent
        // bytes.
        linger l{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        break;
      }
      case RawStep::Then::Hold:
        bounded_wait(kMaxWait);
        break;
    }
    ::close(fd);
  }

  void run() {
    // Bounded by the connection cap; each pass waits at most 50 ms.
    for (size_t served = 0; served < kMaxConnections && !is_stopping();) {
      pollfd p{listen_fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      size_t index;
      {
        std::lock_guard lock(mu);
        index = accepted++;
      }
      changed.notify_all();
      // The last step repeats: with two steps, connections 0, 1, 2 and 3 get steps 0, 1, 1 and 1.
      serve(fd, steps[std::min(index, steps.size() - 1)]);
      ++served;
    }
  }
};

RawHttpResponder::RawHttpResponder(std::vector<RawStep> steps) : impl_(std::make_unique<Impl>()) {
  // run picks a step with size() - 1, which would wrap around on an empty vector.
  if (steps.empty()) steps.push_back(RawStep{});
  impl_->steps = std::move(steps);
  impl_->listen_fd = bind_loopback(impl_->port);
  if (::listen(impl_->listen_fd, 16) != 0) common::fatal("RawHttpResponder: listen() failed");
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

RawHttpResponder::~RawHttpResponder() { stop(); }

uint16_t RawHttpResponder::port() const { return impl_->port; }

std::string RawHttpResponder::base_url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}

std::vector<std::string> RawHttpResponder::request_heads() const {
  std::lock_guard lock(impl_->mu);
  return impl_->heads;
}

size_t RawHttpResponder::connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

// Counts accepted connections, whose heads may not be recorded yet. stop does not cut this wait
// short, as the condition tests the count alone.
bool RawHttpResponder::wait_for_connections(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->accepted >= n; });
}

void RawHttpResponder::release() {
  {
    std::lock_guard lock(impl_->mu);
    ++impl_->releases;
  }
  impl_->changed.notify_all();
}

// Joins before closing listen_fd, because the thread polls it until it ends. A later call finds
// nothing to join or close, so the destructor may follow an explicit stop.
void RawHttpResponder::stop() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->changed.notify_all();
  if (impl_->thread.joinable()) impl_->thread.join();
  if (impl_->listen_fd >= 0) {
    ::close(impl_->listen_fd);
    impl_->listen_fd = -1;
  }
}

// Bound but never listening: a connect is refused, and holding the port keeps it from being handed
// to another socket.
RefusedPort::RefusedPort() { fd_ = bind_loopback(port_); }

RefusedPort::~RefusedPort() {
  if (fd_ >= 0) ::close(fd_);
}

std::string RefusedPort::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

}  // namespace test_support
