#include "cartridge/store/file_io.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <string>
#include <vector>

#include "cartridge/base/unicode_text.h"
#include "platform/fs_space.h"
#include "platform/group_access.h"
#include "platform/inherited_modes.h"
#include "platform/process_liveness.h"
#include "platform/regular_file.h"

namespace cartridge {
namespace {

std::string nanos_since_epoch() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return std::to_string(ns < 0 ? 0 : static_cast<uint64_t>(ns));
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Writes (and, when synced, flushes) the whole content; the errno of the first
// failure.
int write_temp(const std::filesystem::path& temp, std::string_view bytes, Durability durability,
               FileSharing sharing) {
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return errno;
  // Best effort: a record the others may not write is still a record.
  if (sharing == FileSharing::kSharersOfFolder) {
    platform::open_to_sharers_in(fd, temp.parent_path().native());
  } else if (sharing == FileSharing::kAsFolderOwner) {
    if (auto modes = platform::modes_inherited_in(temp.parent_path().native())) {
      platform::inherit_modes(fd, *modes);
    }
  }
  int failure = 0;
  if (!write_all(fd, bytes) || (durability == Durability::kSynced && ::fsync(fd) != 0)) {
    failure = errno;
  }
  if (::close(fd) != 0 && failure == 0 && errno != EINTR) failure = errno;
  return failure;
}

// The value of a non-empty run of decimal digits that fits `max`; none
// otherwise.
std::optional<uint64_t> decimal_field(std::string_view digits, uint64_t max) {
  uint64_t value = 0;
  const char* end = digits.data() + digits.size();
  auto [stop, ec] = std::from_chars(digits.data(), end, value);
  if (digits.empty() || ec != std::errc() || stop != end || value > max) return std::nullopt;
  return value;
}

}  // namespace

std::optional<TempNameParts> parse_temp_name(std::string_view file_name) {
  constexpr std::string_view kSuffix = ".tmp";
  if (!file_name.ends_with(kSuffix)) return std::nullopt;
  std::string_view rest = file_name.substr(0, file_name.size() - kSuffix.size());
  // The three numbers, last first: counter, nanoseconds, pid.
  std::optional<uint64_t> pid;
  for (int field = 0; field < 3; ++field) {
    const size_t dot = rest.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const uint64_t max = field == 2 ? UINT32_MAX : UINT64_MAX;
    auto value = decimal_field(rest.substr(dot + 1), max);
    if (!value) return std::nullopt;
    if (field == 2) pid = value;
    rest = rest.substr(0, dot);
  }
  if (rest.empty()) return std::nullopt;
  return TempNameParts{rest, static_cast<uint32_t>(*pid)};
}

bool FileReadError::lasting() const {
  return error == platform::kNotRegularFile || error == EISDIR || error == EACCES ||
         error == EPERM || error == ELOOP;
}

std::string FileReadError::text() const {
  return error == platform::kNotRegularFile ? std::string("not a regular file")
                                            : platform::errno_text(error);
}

common::Result<std::string, FileReadError> read_file(const std::filesystem::path& path) {
  auto opened = platform::open_regular_file(path.native(), O_RDONLY);
  if (!opened.ok()) return common::err(FileReadError{opened.error()});
  const int fd = *opened;
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return common::err(FileReadError{e});
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::filesystem::path temp_path_beside(const std::filesystem::path& target,
                                       std::string_view fallback_name, uint64_t counter) {
  std::string name = target.filename().native();
  if (name.empty() || find_utf8_fault(name)) name = std::string(fallback_name);
  name += '.';
  name += std::to_string(platform::current_process_id());
  name += '.';
  name += nanos_since_epoch();
  name += '.';
  name += std::to_string(counter);
  name += ".tmp";
  return target.parent_path() / name;
}

std::string FileReplaceError::text() const { return platform::errno_text(error); }

common::Result<void, FileReplaceError> replace_file(const std::filesystem::path& target,
                                                    std::string_view bytes,
                                                    std::string_view fallback_name,
                                                    uint64_t counter,
                                                    const BeforeRenameHook& before_rename,
                                                    Durability durability, FileSharing sharing) {
  std::filesystem::path temp = temp_path_beside(target, fallback_name, counter);
  // A NUL byte would cut the name short and address another file.
  if (target.native().find('\0') != std::string::npos) {
    return common::err(FileReplaceError{FileReplaceError::Stage::kWriteTemp, temp, EINVAL});
  }
  if (int e = write_temp(temp, bytes, durability, sharing); e != 0) {
    ::unlink(temp.c_str());
    return common::err(FileReplaceError{FileReplaceError::Stage::kWriteTemp, temp, e});
  }
  if (before_rename) before_rename(temp);
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(temp.c_str());
    return common::err(FileReplaceError{FileReplaceError::Stage::kRename, temp, e});
  }
  return {};
}

namespace {

std::error_code errno_code(int error) { return std::error_code(error, std::generic_category()); }

// path_vanished of an errno.
bool entry_gone(int error) { return path_vanished(errno_code(error)); }

// How often a directory that another remover is still emptying, or that a
// writer keeps filling, is emptied again before its removal is given up.
constexpr int kRemovalAttempts = 64;

std::error_code empty_directory_at(int dir_fd, std::string_view last);

// Removes the entry `name` of the directory open as `dir_fd`: a file or a
// symbolic link as it is, a directory with everything in it. Never follows a
// link. An entry that is gone meanwhile counts as removed.
std::error_code remove_entry_at(int dir_fd, const char* name) {
  if (::unlinkat(dir_fd, name, 0) == 0 || errno == ENOENT) return {};
  if (errno != EISDIR && errno != EPERM) return errno_code(errno);
  for (int attempt = 0; attempt < kRemovalAttempts; ++attempt) {
    const int sub = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) {
      if (errno == ENOENT) return {};
      // No longer a directory: a file or a link took its place.
      if (errno == ENOTDIR || errno == ELOOP) {
        if (::unlinkat(dir_fd, name, 0) == 0 || errno == ENOENT) return {};
      }
      return errno_code(errno);
    }
    std::error_code emptied = empty_directory_at(sub, {});
    ::close(sub);
    if (emptied) return emptied;
    if (::unlinkat(dir_fd, name, AT_REMOVEDIR) == 0 || entry_gone(errno)) return {};
    if (errno != ENOTEMPTY && errno != EEXIST) return errno_code(errno);
  }
  return errno_code(ENOTEMPTY);
}

// The names of the entries of the directory open as `dir_fd` ("." and ".."
// left out), read through a descriptor of its own. A read error that says the
// directory is gone ends the listing; any other is returned.
std::error_code entry_names(int dir_fd, std::vector<std::string>& names) {
  const int listing_fd = ::dup(dir_fd);
  if (listing_fd < 0) return errno_code(errno);
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    const int error = errno;
    ::close(listing_fd);
    return errno_code(error);
  }
  ::rewinddir(listing);
  errno = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  const int read_error = errno;
  ::closedir(listing);
  if (read_error != 0 && !entry_gone(read_error)) return errno_code(read_error);
  return {};
}

// Removes every entry of the directory open as `dir_fd`, the one named `last`
// (when given) after all others.
std::error_code empty_directory_at(int dir_fd, std::string_view last) {
  std::vector<std::string> names;
  if (std::error_code listed = entry_names(dir_fd, names)) return listed;
  std::stable_partition(names.begin(), names.end(),
                        [&](const std::string& name) { return name != last; });
  for (const std::string& name : names) {
    if (std::error_code removed = remove_entry_at(dir_fd, name.c_str())) return removed;
  }
  return {};
}

// Whether the sticky bit of the folder `dir` keeps this user from removing,
// or renaming, its entry `entry`: in a folder with the sticky bit only the
// entry's owner, the folder's owner (or the superuser) may.
bool sticky_bit_keeps(const struct stat& dir, const struct stat& entry) {
  const uid_t me = ::geteuid();
  return (dir.st_mode & S_ISVTX) != 0 && me != 0 && dir.st_uid != me && entry.st_uid != me;
}

// The refusal of a change of the entries of the directory open as `dir_fd`:
// its write and search rights.
std::error_code write_refusal(int dir_fd) {
  if (::faccessat(dir_fd, ".", W_OK | X_OK, AT_EACCESS) != 0) {
    return entry_gone(errno) ? std::error_code() : errno_code(errno);
  }
  return {};
}

// The refusal of a removal of everything in the directory open as `dir_fd`,
// itself included in what is looked at (its write and search rights).
std::error_code refusal_within(int dir_fd) {
  if (std::error_code refused = write_refusal(dir_fd)) return refused;
  struct stat dir {};
  if (::fstat(dir_fd, &dir) != 0) return errno_code(errno);
  std::vector<std::string> names;
  if (std::error_code listed = entry_names(dir_fd, names)) return listed;
  for (const std::string& name : names) {
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (entry_gone(errno)) continue;
      return errno_code(errno);
    }
    if (sticky_bit_keeps(dir, st)) return errno_code(EPERM);
    if (!S_ISDIR(st.st_mode)) continue;
    const int sub = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) {
      // Gone, or no longer a directory: nothing below it to refuse.
      if (entry_gone(errno) || errno == ENOTDIR || errno == ELOOP) continue;
      return errno_code(errno);
    }
    const std::error_code refused = refusal_within(sub);
    ::close(sub);
    if (refused) return refused;
  }
  return {};
}

}  // namespace

std::error_code removal_refusal(const std::filesystem::path& path) {
  const int dir_fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir_fd < 0) {
    // Gone, or no directory: nothing in it to refuse. A folder the user may
    // not even read is refused as its removal would be.
    if (errno == EACCES || errno == EPERM) return errno_code(errno);
    return {};
  }
  std::error_code refused = refusal_within(dir_fd);
  ::close(dir_fd);
  return refused;
}

MoveRefusal move_refusal(const std::filesystem::path& path) {
  const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : ".";
  const int dir_fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) {
    if (errno == EACCES || errno == EPERM) return MoveRefusal{errno_code(errno)};
    return {};
  }
  MoveRefusal refusal;
  struct stat dir {};
  struct stat entry {};
  if (::fstatat(dir_fd, path.filename().c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
    // Nothing there to move; a folder the user may not enter refuses it all
    // the same.
    if (errno == EACCES) refusal.error = errno_code(errno);
  } else if (std::error_code refused = write_refusal(dir_fd)) {
    refusal.error = refused;
  } else if (::fstat(dir_fd, &dir) == 0 && sticky_bit_keeps(dir, entry)) {
    refusal = MoveRefusal{errno_code(EPERM), /*by_sticky_bit=*/true};
  }
  ::close(dir_fd);
  return refusal;
}

bool path_vanished(const std::error_code& ec) {
  return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}

std::error_code remove_tree(const std::filesystem::path& path, std::string_view last) {
  struct stat seen {};
  if (::lstat(path.c_str(), &seen) != 0) {
    return entry_gone(errno) ? std::error_code() : errno_code(errno);
  }
  if (!S_ISDIR(seen.st_mode)) {
    if (::unlink(path.c_str()) == 0 || entry_gone(errno)) return {};
    return errno_code(errno);
  }
  // The directory is emptied through a descriptor of its own, and its name is
  // removed only while it still names that directory: a download that renames
  // a new folder into its place meanwhile keeps it.
  const int dir_fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir_fd < 0) {
    if (entry_gone(errno)) return {};
    return errno_code(errno);
  }
  struct stat opened {};
  if (::fstat(dir_fd, &opened) != 0) {
    const int error = errno;
    ::close(dir_fd);
    return errno_code(error);
  }
  std::error_code result = errno_code(ENOTEMPTY);
  for (int attempt = 0; attempt < kRemovalAttempts; ++attempt) {
    if (std::error_code emptied = empty_directory_at(dir_fd, last)) {
      result = emptied;
      break;
    }
    struct stat now {};
    if (::lstat(path.c_str(), &now) != 0 || now.st_dev != opened.st_dev ||
        now.st_ino != opened.st_ino) {
      result = {};
      break;
    }
    if (::rmdir(path.c_str()) == 0 || entry_gone(errno)) {
      result = {};
      break;
    }
    if (errno != ENOTEMPTY && errno != EEXIST) {
      result = errno_code(errno);
      break;
    }
  }
  ::close(dir_fd);
  return result;
}

}  // namespace cartridge
