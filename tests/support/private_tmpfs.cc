/*
 * Runs test code on a small tmpfs and lets it read and change the room left there.
 * on_private_tmpfs mounts on a new thread and hands body a PrivateTmpfs, whose figures come from a
 * new statvfs on each call and whose limits change by remounting. Mounting and remounting report
 * failure as text, empty meaning success.
 */
#include "support/private_tmpfs.h"

#include <errno.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <thread>

#include "support/private_mounts.h"

namespace test_support {
namespace {

// Passed to the remounts too: a remount sets these flags afresh and would drop those left out.
constexpr unsigned long kTmpfsFlags = MS_NOSUID | MS_NODEV;

std::string failed(const std::string& what) { return what + ": " + ::strerror(errno); }

std::string size_option(uint64_t bytes) { return "size=" + std::to_string(bytes) + ",mode=0700"; }

struct statvfs space_of(const std::filesystem::path& dir) {
  struct statvfs st {};
  ::statvfs(dir.c_str(), &st);
  return st;
}

}  // namespace

uint64_t PrivateTmpfs::used_bytes() const {
  const struct statvfs st = space_of(dir_);
  // Blocks are counted in units of f_frsize: 256 blocks with 250 free, at 4096 bytes each, give
  // 24576 bytes used.
  return static_cast<uint64_t>(st.f_blocks - st.f_bfree) * st.f_frsize;
}

uint64_t PrivateTmpfs::available_bytes() const {
  const struct statvfs st = space_of(dir_);
  return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

std::string PrivateTmpfs::resize(uint64_t bytes) {
  const std::string options = size_option(bytes);
  if (::mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | kTmpfsFlags, options.c_str()) != 0) {
    return failed("remounting the tmpfs at " + dir_.string() + " with " + options);
  }
  return "";
}

uint64_t PrivateTmpfs::used_inodes() const {
  const struct statvfs st = space_of(dir_);
  return static_cast<uint64_t>(st.f_files - st.f_ffree);
}

uint64_t PrivateTmpfs::free_inodes() const {
  const struct statvfs st = space_of(dir_);
  return static_cast<uint64_t>(st.f_ffree);
}

std::string PrivateTmpfs::limit_free_inodes(uint64_t free) {
  // nr_inodes is a total, so the inodes in use are added: 3 in use and 2 to leave free ask for 5.
  const std::string options = "nr_inodes=" + std::to_string(used_inodes() + free);
  if (::mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | kTmpfsFlags, options.c_str()) != 0) {
    return failed("remounting the tmpfs at " + dir_.string() + " with " + options);
  }
  return "";
}

std::string on_private_tmpfs(const std::filesystem::path& dir, uint64_t bytes,
                             const std::function<void(PrivateTmpfs&)>& body) {
  std::string why_not;
  // Mount namespaces belong to threads: this one's ends with it, and the
  // mount with the namespace.
  std::thread runner([&] {
    // Must come before the mount, which would otherwise land in the namespace the whole test
    // shares.
    if (why_not = enter_private_mount_namespace(); !why_not.empty()) return;
    const std::string options = size_option(bytes);
    if (::mount("tmpfs", dir.c_str(), "tmpfs", kTmpfsFlags, options.c_str()) != 0) {
      why_not = failed("cannot mount a tmpfs at " + dir.string());
      return;
    }
    PrivateTmpfs fs(dir);
    body(fs);
    ::umount2(dir.c_str(), MNT_DETACH);
  });
  // After the join, why_not can be read without a lock.
  runner.join();
  return why_not;
}

}  // namespace test_support
