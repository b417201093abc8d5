/*
 * Grows a pipe's kernel buffer through fcntl, and never shrinks one that is already large enough.
 */
#include "platform/pipe_capacity.h"

#include <fcntl.h>

#include <limits>

namespace platform {

bool widen_pipe(int fd, size_t bytes) {
#if defined(F_SETPIPE_SZ) && defined(F_GETPIPE_SZ)
  if (bytes > static_cast<size_t>(std::numeric_limits<int>::max())) return false;
  const int now = ::fcntl(fd, F_GETPIPE_SZ);
  if (now < 0) return false;  // no pipe
  if (static_cast<size_t>(now) >= bytes) return true;
  // Success returns the capacity actually set, which may exceed the request; failure returns -1.
  return ::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(bytes)) >= static_cast<int>(bytes);
#else
  (void)fd;
  (void)bytes;
  return false;
#endif
}

}  // namespace platform
