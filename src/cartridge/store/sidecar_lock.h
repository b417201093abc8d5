// SidecarLock: the lock a writer of a model's record (its sidecar) holds while
// it reads the record, changes it and puts the new one in place, so that two
// writers, in one process or in several, never both start from the same record
// and the later rename drops the earlier writer's change.
//
// The lock is an advisory lock (flock) on the record file itself; no file is
// made for it. Writers replace the record by renaming a new file over it, so a
// lock on a file that has since been replaced guards nothing: once it has the
// lock, the taker checks that the path still names the file it locked, and
// locks the new file when not. A holder replaces the record and then lets go;
// a writer that waited on the old file finds it replaced and takes the new
// one. The kernel drops the lock when its holder ends, however it ends.
//
// Only a record that exists can be locked: its first writer makes it whole
// with a rename, as every later one does. Taking the lock needs only the right
// to read the record. A symbolic link, or anything but a regular file, at the
// record's path is never locked.
//
// A SidecarLock is movable, not copyable; each object is used by one thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

namespace cartridge {

class SidecarLock {
 public:
  // How long a writer waits for another holder: a holder keeps the lock for
  // one read and one replacement of a small file.
  static constexpr std::chrono::milliseconds kPatience{5000};

  // Takes the lock on the record at `path`, waiting up to `patience` while
  // another holder has it. None when it cannot be had: nothing (or no regular
  // file) at the path, a record this user may not open, or a holder that kept
  // it the whole time.
  static std::optional<SidecarLock> take(const std::filesystem::path& path,
                                         std::chrono::milliseconds patience = kPatience);

  SidecarLock(SidecarLock&& other) noexcept;
  SidecarLock& operator=(SidecarLock&& other) noexcept;
  SidecarLock(const SidecarLock&) = delete;
  SidecarLock& operator=(const SidecarLock&) = delete;
  // Releases the lock.
  ~SidecarLock();

 private:
  explicit SidecarLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace cartridge
