#include "platform/process_liveness.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <limits>

namespace platform {

bool process_exists(uint32_t pid) {
  // kill() reads 0 as "my process group" and negative values as groups or
  // "all processes"; none of those is the single process a record names.
  if (pid == 0 || pid > static_cast<uint32_t>(std::numeric_limits<pid_t>::max())) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;
}

uint32_t current_process_id() { return static_cast<uint32_t>(::getpid()); }

}  // namespace platform
