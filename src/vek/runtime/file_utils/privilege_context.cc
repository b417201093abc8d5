/*
 * Opens a file for writing, creating missing parent directories first. When the process runs as
 * root, what it creates is handed to the owner of the surrounding directory, so that this user is
 * not locked out. If access is denied while making directories or opening the file, a chown hint
 * goes to stderr and an error to the log, and the caller still receives the error.
 */
#include "vek/runtime/file_utils/privilege_context.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "common/fatal.h"
#include "vek/runtime/logging.h"

namespace vek::file_utils {

using runtime::IoError;

const PrivilegedExecutionContext& PrivilegedExecutionContext::current() {
  // The effective user is checked once, on first use; a later change of user is not noticed.
  static const PrivilegedExecutionContext context{::geteuid() == 0};
  return context;
}

namespace privilege_context {
namespace {

std::string debug_path(const std::filesystem::path& path) {
  return runtime::logging::quoted(path.native());
}

IoError no_parent(const std::filesystem::path& path) {
  return IoError::invalid_input("Path " + debug_path(path) + " has no parent.");
}

bool has_parent(const std::filesystem::path& path) {
  // "/" and the empty path have no parent, while a bare "b" has the empty path as its parent.
  return path.has_relative_path() || (!path.has_root_path() && !path.empty());
}

// The parent as a path without a trailing separator ("a" of "a/b", "" of "b").
std::filesystem::path parent_of(const std::filesystem::path& path) { return path.parent_path(); }

std::string login_name() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_name == nullptr) {
    return "unknown";
  }
  return found->pw_name;
}

bool stderr_takes_colour() {
  // The mere presence of NO_COLOR turns colour off, even with an empty value.
  if (std::getenv("NO_COLOR") != nullptr) return false;
  const char* term = std::getenv("TERM");
  if (term != nullptr && std::string_view(term) == "dumb") return false;
  return ::isatty(STDERR_FILENO) == 1;
}

common::Result<struct stat, IoError> metadata(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return common::err(IoError::from_errno(errno));
  return st;
}

common::Result<OwnedFd, IoError> open_for_writing(const std::filesystem::path& full) {
  // Without O_TRUNC an existing file keeps its content, and writing starts over it at offset 0.
  int fd = ::open(full.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    // errno is saved first because printing the warning may overwrite it.
    int err = errno;
    if (err == EACCES) permission_warning(full, false);
    return common::err(IoError::from_errno(err));
  }
  return OwnedFd(fd);
}

}  // namespace

common::Result<OwnedFd, IoError> create_file(const std::filesystem::path& path) {
  const bool elevated = PrivilegedExecutionContext::current().elevated;
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return common::err(IoError::from_errno(ec.value()));
  // An absolute path replaces the working directory here; a relative one is appended to it.
  const std::filesystem::path full = cwd / path;
  if (!has_parent(full)) return common::err(no_parent(full));
  const std::filesystem::path parent = parent_of(full);

  // The nearest ancestor that exists.
  std::filesystem::path existing = parent;
  // This has to be found before the directories are created, since afterwards the parent itself
  // would exist. Any stat failure moves the search one level up.
  while (!metadata(existing).ok()) {
    if (!has_parent(existing)) return common::err(no_parent(existing));
    existing = parent_of(existing);
  }

  std::filesystem::create_directories(parent, ec);
  if (ec) {
    // The warning names the existing ancestor, because the parent may not have been created.
    if (ec.value() == EACCES) permission_warning(existing, true);
    return common::err(IoError::from_errno(ec.value()));
  }

  if (elevated) {
    auto owner = metadata(existing);
    if (!owner) return common::err(owner.error());
    // Walks up over the directories that were missing. With /w existing and /w/a/b/f requested,
    // /w/a/b and then /w/a take the owner of /w. If the parent already existed, nothing is
    // changed.
    for (std::filesystem::path dir = parent; dir != existing; dir = parent_of(dir)) {
      if (::chown(dir.c_str(), owner->st_uid, owner->st_gid) != 0) {
        return common::err(IoError::from_errno(errno));
      }
      if (!has_parent(dir)) return common::err(no_parent(dir));
    }
  }

  // Read after the loop, so a newly created parent already shows the owner passed down to it.
  auto parent_owner = metadata(parent);
  if (!parent_owner) return common::err(parent_owner.error());
  // This must be checked before the first open, which creates the file.
  const bool existed = metadata(full).ok();

  auto probe = open_for_writing(full);
  if (!probe) return common::err(probe.error());
  probe->reset();

  // Only a file created by this call changes owner; one that was there before keeps its own.
  if (elevated && !existed &&
      ::chown(full.c_str(), parent_owner->st_uid, parent_owner->st_gid) != 0) {
    return common::err(IoError::from_errno(errno));
  }
  return open_for_writing(full);
}

std::string permission_message(const std::filesystem::path& path, bool is_dir,
                               std::string_view user) {
  std::string quoted = debug_path(path);
  return "The process doesn't have correct read-write permission into path " + quoted +
         ", please resets \n        ownership by 'sudo chown" + (is_dir ? " -R " : " ") +
         std::string(user) + " " + quoted + "'.";
}

void permission_warning(const std::filesystem::path& path, bool is_dir) {
  std::string message = permission_message(path, is_dir, login_name());
  // The colour codes wrap only the terminal text; the log entry below is a separate, plain
  // message.
  if (stderr_takes_colour()) message = "\x1b[94m" + message + "\x1b[0m";
  common::write_stderr_line(message);
  runtime::logging::log(runtime::logging::Level::kError,
                        "Permission denied for path " + debug_path(path));
}

}  // namespace privilege_context
}  // namespace vek::file_utils
