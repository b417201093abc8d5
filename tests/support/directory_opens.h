// DirectoryOpens: counts the openings of a directory and of the entries in
// it, by any process, while it watches: the work a program does there,
// counted by the kernel (inotify), without any help from the program.
//
// A directory is opened each time it is listed; an entry each time it is
// opened (read, written or locked). Looking at an entry's metadata opens
// nothing and is not counted. The kernel queues the events until take()
// reads them, up to its limit (fs.inotify.max_queued_events, 16384 by
// default); beyond it the counts are incomplete, which take() says.
//
// One thread uses it. Watching fails (ok() false) when the system refuses an
// inotify instance or the watch.
#pragma once

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace test_support {

class DirectoryOpens {
 public:
  struct Counts {
    size_t dir_opens = 0;     // openings of the directory itself
    size_t entry_opens = 0;   // openings of entries directly in it
    bool overflowed = false;  // the kernel dropped events: the counts are low
  };

  explicit DirectoryOpens(const std::filesystem::path& dir)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0 && ::inotify_add_watch(fd_, dir.c_str(), IN_OPEN) < 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  DirectoryOpens(const DirectoryOpens&) = delete;
  DirectoryOpens& operator=(const DirectoryOpens&) = delete;
  ~DirectoryOpens() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool ok() const { return fd_ >= 0; }

  // The openings since the watch began, or since the last take().
  Counts take() {
    Counts counts;
    alignas(struct inotify_event) char buffer[64 * 1024];
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
        if (event->mask & IN_Q_OVERFLOW) {
          counts.overflowed = true;
        } else if (event->mask & IN_OPEN) {
          // An event of the watched directory itself carries no name.
          if (event->len == 0) {
            ++counts.dir_opens;
          } else {
            ++counts.entry_opens;
          }
        }
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
      }
    }
    return counts;
  }

 private:
  int fd_ = -1;
};

}  // namespace test_support
