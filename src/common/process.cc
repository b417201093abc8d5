/*
 * Installs SIG_IGN through sigaction, with no flags and an empty mask.
 */
#include "common/process.h"

#include <signal.h>

namespace common {

void ignore_sigpipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGPIPE, &sa, nullptr);
}

}  // namespace common
