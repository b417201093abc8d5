/*
 * One thread owns a poll set, listening socket first and accepted connections after it, and
 * rebuilds it on each pass: it reads what arrived, drops finished connections, adds new ones, then
 * updates the atomic counters.
 */
#include "silent_hub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "loopback_listener.h"

namespace bench {

SilentHub::SilentHub(uint16_t port) {
  uint16_t bound = 0;
  const int fd = listen_on_loopback(port, SOMAXCONN, SOCK_NONBLOCK, &bound);
  if (fd < 0) return;
  listen_fd_ = fd;
  port_ = bound;
  // Started last, since poll_loop reads listen_fd_ without a lock; after a failed listen there is
  // no thread to join.
  poller_ = std::thread([this] { poll_loop(); });
}

SilentHub::~SilentHub() {
  stopping_ = true;
  // Joined before the close, so the loop never polls a descriptor number already released.
  if (poller_.joinable()) poller_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

void SilentHub::poll_loop() {
  // The listening socket first, then the connections held open.
  std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}};
  char sink[4096];
  while (!stopping_.load()) {
    if (::poll(fds.data(), fds.size(), 100) < 0 && errno != EINTR) break;
    std::vector<pollfd> kept{fds.front()};
    for (size_t i = 1; i < fds.size(); ++i) {
      bool open = true;
      if (fds[i].revents != 0) {
        const ssize_t n = ::recv(fds[i].fd, sink, sizeof sink, MSG_DONTWAIT);
        // Zero means the client closed its side; bytes beyond the 4096 read stay queued and wake
        // the next poll.
        open = n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
      }
      if (open) {
        kept.push_back({fds[i].fd, POLLIN, 0});
      } else {
        ::close(fds[i].fd);
      }
    }
    if (fds.front().revents & POLLIN) {
      // At most a backlog's worth per wake-up, so the loop always comes back
      // to see whether it is to stop.
      for (int i = 0; i < SOMAXCONN; ++i) {
        const int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (c < 0) break;
        kept.push_back({c, POLLIN, 0});
        ++accepted_;
      }
    }
    fds.swap(kept);
    const uint64_t open_now = fds.size() - 1;
    // A separate load and store suffice because only this thread writes the maximum.
    if (open_now > most_open_.load()) most_open_.store(open_now);
  }
  for (size_t i = 1; i < fds.size(); ++i) ::close(fds[i].fd);
}

}  // namespace bench
