#include "support/silencing_front.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "common/fatal.h"

namespace test_support {
namespace {

constexpr size_t kReadBytes = 64 * 1024;

sockaddr_in loopback(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

// A connection to 127.0.0.1:`port` (its reads and writes never wait: they
// are made with MSG_DONTWAIT); -1 when it cannot be made.
int connect_loopback(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One accepted connection and, while it is relayed, its connection to the
// server behind the front. Each side's bytes wait in the other side's
// buffer until they can be written.
struct Link {
  int client = -1;
  int backend = -1;  // -1: never relayed, or its server side closed
  std::string to_client;
  std::string to_backend;
  bool client_done = false;  // the client closed its side

  // Whether the link is over: the client closed, or, while relaying, the
  // server did and all it sent was passed on.
  bool over(bool silent) const {
    if (client_done) return true;
    return !silent && backend < 0 && to_client.empty();
  }
};

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Reads what `fd` has into `into` (dropped when null); false once it closed
// or failed.
bool read_side(int fd, std::string* into, uint64_t* counted) {
  char buf[kReadBytes];
  const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  if (n > 0) {
    if (into) into->append(buf, static_cast<size_t>(n));
    if (counted) *counted += static_cast<uint64_t>(n);
    return true;
  }
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
}

// Writes what it can of `pending` to `fd`; false once the socket failed.
bool write_side(int fd, std::string& pending) {
  const ssize_t n = ::send(fd, pending.data(), pending.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n > 0) {
    pending.erase(0, static_cast<size_t>(n));
    return true;
  }
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
}

}  // namespace

SilencingFront::SilencingFront(uint16_t backend_port) : backend_port_(backend_port) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd_ < 0) common::fatal("SilencingFront: socket() failed");
  sockaddr_in addr = loopback(0);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    common::fatal("SilencingFront: cannot listen on 127.0.0.1");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  poller_ = std::thread([this] { poll_loop(); });
}

SilencingFront::~SilencingFront() {
  stopping_.store(true);
  if (poller_.joinable()) poller_.join();
  close_fd(listen_fd_);
}

std::string SilencingFront::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void SilencingFront::poll_loop() {
  std::vector<Link> links;
  while (!stopping_.load()) {
    const bool silent = silent_.load();
    // The listening socket first, then each link's client and server sides.
    std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}};
    for (const Link& l : links) {
      short client_events = 0;
      short backend_events = 0;
      if (silent) {
        client_events = POLLIN;
        if (l.backend >= 0) backend_events = POLLIN;
      } else {
        if (l.to_backend.empty()) client_events |= POLLIN;
        if (!l.to_client.empty()) client_events |= POLLOUT;
        if (l.backend >= 0 && l.to_client.empty()) backend_events |= POLLIN;
        if (l.backend >= 0 && !l.to_backend.empty()) backend_events |= POLLOUT;
      }
      fds.push_back({l.client, client_events, 0});
      fds.push_back({l.backend, backend_events, 0});  // a negative fd is skipped
    }
    if (::poll(fds.data(), fds.size(), 50) < 0 && errno != EINTR) break;

    for (size_t i = 0; i < links.size(); ++i) {
      Link& l = links[i];
      const short client_ready = fds[1 + 2 * i].revents;
      const short backend_ready = fds[2 + 2 * i].revents;
      if (silent) {
        // Nothing passes: what either side sends is read and dropped.
        l.to_client.clear();
        l.to_backend.clear();
        uint64_t heard = 0;
        if (client_ready != 0 && !read_side(l.client, nullptr, &heard)) l.client_done = true;
        unanswered_bytes_ += heard;
        if (l.backend >= 0 && backend_ready != 0 && !read_side(l.backend, nullptr, nullptr)) {
          close_fd(l.backend);
        }
        continue;
      }
      if (client_ready & POLLOUT) {
        if (!write_side(l.client, l.to_client)) l.client_done = true;
      }
      if (client_ready & (POLLIN | POLLHUP | POLLERR)) {
        if (!read_side(l.client, &l.to_backend, nullptr)) l.client_done = true;
      }
      if (l.backend >= 0 && (backend_ready & POLLOUT)) {
        if (!write_side(l.backend, l.to_backend)) close_fd(l.backend);
      }
      if (l.backend >= 0 && (backend_ready & (POLLIN | POLLHUP | POLLERR))) {
        if (!read_side(l.backend, &l.to_client, nullptr)) close_fd(l.backend);
      }
    }
    std::vector<Link> kept;
    kept.reserve(links.size());
    for (Link& l : links) {
      if (l.over(silent)) {
        close_fd(l.client);
        close_fd(l.backend);
      } else {
        kept.push_back(std::move(l));
      }
    }
    links.swap(kept);

    if (fds.front().revents & POLLIN) {
      // At most a backlog's worth per pass, so the loop comes back to see
      // whether it is to stop.
      for (int n = 0; n < 64; ++n) {
        int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (c < 0) break;
        ++accepted_;
        if (links.size() >= kMaxConnections) {
          close_fd(c);
          continue;
        }
        Link l;
        l.client = c;
        if (!silent_.load()) {
          l.backend = connect_loopback(backend_port_);
          if (l.backend < 0) {
            close_fd(c);
            continue;
          }
        }
        links.push_back(std::move(l));
      }
    }
  }
  for (Link& l : links) {
    close_fd(l.client);
    close_fd(l.backend);
  }
}

}  // namespace test_support
