#include "platform/regular_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace platform {

common::Result<int, int> open_regular_file(std::string_view path, int flags, unsigned mode) {
  // A NUL byte would cut the name short and address another file.
  if (path.find('\0') != std::string_view::npos) return common::err(EINVAL);
  const std::string owned(path);
  // Without O_NONBLOCK the open of a named pipe waits for its other end.
  const int fd =
      ::open(owned.c_str(), flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, static_cast<mode_t>(mode));
  if (fd < 0) {
    // A pipe opened for writing without a reader, a socket, or a device
    // without a driver.
    if (errno == ENXIO || errno == ENODEV) return common::err(kNotRegularFile);
    return common::err(errno);
  }
  const auto fail = [fd](int error) {
    ::close(fd);
    return common::err(error);
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(errno);
  // A directory fails as a read of it would.
  if (S_ISDIR(st.st_mode)) return fail(EISDIR);
  if (!S_ISREG(st.st_mode)) return fail(kNotRegularFile);
  const int status = ::fcntl(fd, F_GETFL);
  if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) return fail(errno);
  return fd;
}

}  // namespace platform
