#include "support/private_mounts.h"

#include <errno.h>
#include <sched.h>
#include <string.h>
#include <sys/mount.h>

namespace test_support {

std::string enter_private_mount_namespace() {
  if (::unshare(CLONE_NEWNS) != 0) {
    return std::string("cannot make a mount namespace of the test's own: ") + ::strerror(errno);
  }
  // Mounts under a shared root would show in the namespace it came from.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("cannot make the test's mount namespace private: ") + ::strerror(errno);
  }
  return "";
}

}  // namespace test_support
