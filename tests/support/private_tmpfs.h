// A memory file system of a set size at a folder, seen only by one thread of
// the test and the processes it starts: for the tests of what the program
// does on a disk with little room left.
//
// on_private_tmpfs runs `body` on a thread of its own, in a mount namespace of
// its own (private, so that nothing mounted there shows anywhere else), with a
// tmpfs mounted at `dir`. Programs that body starts inherit the namespace and
// see the tmpfs at `dir`; the test's other threads and every other process see
// the folder as it was. The mount goes when body returns, and in any case with
// the thread: a test never leaves a mount behind, even when it dies.
//
// Mounting needs the right to (root, or CAP_SYS_ADMIN); where it is missing,
// on_private_tmpfs does not run body and answers why, for the test to skip
// with that text. It answers an empty string when body ran.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace test_support {

// The tmpfs body runs on, from body's own thread only.
class PrivateTmpfs {
 public:
  explicit PrivateTmpfs(std::filesystem::path dir) : dir_(std::move(dir)) {}
  PrivateTmpfs(const PrivateTmpfs&) = delete;
  PrivateTmpfs& operator=(const PrivateTmpfs&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  // Bytes in use, as the file system counts them (whole blocks).
  uint64_t used_bytes() const;
  // Bytes free for unprivileged users: what a program reading the free
  // space of the file system sees.
  uint64_t available_bytes() const;
  // Gives the file system `bytes` in all (rounded up to whole pages), its
  // files kept; an empty string, or why it could not.
  std::string resize(uint64_t bytes);
  // Inodes (files, folders, links) in use, the root folder's included, and
  // those still free: a file system whose inodes have run out refuses a new
  // file or folder (ENOSPC) while its blocks take more bytes of the files
  // it holds.
  uint64_t used_inodes() const;
  uint64_t free_inodes() const;
  // Leaves `free` inodes free beside those in use, its files kept; an empty
  // string, or why it could not.
  std::string limit_free_inodes(uint64_t free);

 private:
  std::filesystem::path dir_;
};

std::string on_private_tmpfs(const std::filesystem::path& dir, uint64_t bytes,
                             const std::function<void(PrivateTmpfs&)>& body);

}  // namespace test_support
