/*
 * Uses up the free space of a file system by writing one file until a write reports ENOSPC, which
 * is the successful outcome.
 */
#include "support/fill_disk.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

namespace test_support {

std::string fill_disk(const std::filesystem::path& path, uint64_t limit) {
  constexpr uint64_t kBlock = 1024 * 1024;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return "cannot create " + path.string() + ": " + ::strerror(errno);
  const std::string block(kBlock, 'f');
  // Stands as the result only if the loop ends by reaching the limit.
  std::string why = "the disk still had room after " + std::to_string(limit) + " bytes";
  for (uint64_t written = 0; written <= limit;) {
    const ssize_t n = ::write(fd, block.data(), block.size());
    if (n > 0) {
      // A write may be partial, so the count advances by what was taken.
      written += static_cast<uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    why = n < 0 && errno == ENOSPC ? "" : "writing " + path.string() + ": " + ::strerror(errno);
    break;
  }
  ::close(fd);
  return why;
}

}  // namespace test_support
