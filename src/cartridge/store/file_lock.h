// FileLock: an advisory lock on a file (flock), shared by every process that
// uses the same model cache.
//
// A lock belongs to the open file it was taken through: a second open of the
// same file, in this process or another, does not get it while the first is
// held, and the kernel releases it when the holder closes the file or its
// process dies, however it dies. So a lock never outlives its holder, whatever
// process id the system hands out again.
//
// Lock files are created on first use (0666 less the umask, and writable by
// those who share their folder, its group or every user: see own_folders.h)
// and never removed: a process that removed one while another held it would
// let a third lock a new file of the same name, and two would hold "the"
// lock.
//
// A symbolic link is never followed to a lock file: the cache makes none. One
// found where a lock file belongs is removed, with a warning, and a lock file
// made in its place (try_lock); a probe takes it for a lock nobody holds.
//
// Instead of the one exclusive holder there may be shared holders: any number
// at once, each keeping an exclusive holder out while it holds, never another
// shared one. A download holds its lock exclusively; readers that must not
// overlap a download hold it shared, so that they never take one another for
// one.
//
// A FileLock is movable, not copyable; each object is used by one thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

#include "cartridge/model/error.h"
#include "common/result.h"

namespace cartridge {

class FileLock {
 public:
  // Takes the lock on `path` (creating the file, not its directory) without
  // waiting; none when another holder has it. Failures are file-system errors
  // naming the path.
  static common::Result<std::optional<FileLock>, VantorelError> try_lock(
      const std::filesystem::path& path);

  // Takes a shared hold on the lock file at `path` without waiting; none when
  // an exclusive holder has it. Creates nothing: a missing file, or one that
  // cannot be opened, is a file-system error naming the path, and a symbolic
  // link there is never followed.
  static common::Result<std::optional<FileLock>, VantorelError> try_lock_shared(
      const std::filesystem::path& path);

  // As try_lock, trying again every few milliseconds for up to `patience`
  // while another holder has it: is_held probes hold it for an instant, and a
  // short holder such as a cached answer's sidecar update is waited out.
  static common::Result<std::optional<FileLock>, VantorelError> try_lock_for(
      const std::filesystem::path& path, std::chrono::milliseconds patience);

  // Whether an exclusive holder has the lock on `path` now; shared holders do
  // not count. False when the file does not exist or cannot be opened.
  // Creates nothing. A holder in this process counts like any other.
  static bool is_held(const std::filesystem::path& path);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  // Releases the lock.
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  // Takes the lock `operation` (LOCK_EX or LOCK_SH) on `fd`, open on `path`,
  // without waiting; the FileLock owns `fd` then, and it is closed otherwise.
  static common::Result<std::optional<FileLock>, VantorelError> lock_open_file(
      int fd, const std::filesystem::path& path, int operation);
  int fd_ = -1;
};

}  // namespace cartridge
