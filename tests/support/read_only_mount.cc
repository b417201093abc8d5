#include "support/read_only_mount.h"

#include <errno.h>
#include <string.h>
#include <sys/mount.h>

#include <thread>

#include "support/private_mounts.h"

namespace test_support {
namespace {

std::string failed(const std::string& what) { return what + ": " + ::strerror(errno); }

}  // namespace

std::string on_read_only_mount(const std::filesystem::path& dir,
                               const std::function<void()>& body) {
  std::string why_not;
  // Mount namespaces belong to threads: this one's ends with it, and the
  // mount with the namespace.
  std::thread runner([&] {
    if (why_not = enter_private_mount_namespace(); !why_not.empty()) return;
    if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
      why_not = failed("cannot bind " + dir.string() + " onto itself");
      return;
    }
    // A bind mount takes its flags from a remount of its own.
    if (::mount(nullptr, dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
      why_not = failed("cannot make the bind mount at " + dir.string() + " read-only");
      ::umount2(dir.c_str(), MNT_DETACH);
      return;
    }
    body();
    ::umount2(dir.c_str(), MNT_DETACH);
  });
  runner.join();
  return why_not;
}

}  // namespace test_support
