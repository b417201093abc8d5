#include "platform/inherited_modes.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/make_directories.h"

namespace platform {

std::optional<InheritedModes> modes_inherited_in(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  if (st.st_uid == ::geteuid()) return std::nullopt;
  return InheritedModes{static_cast<mode_t>(st.st_mode & 07777)};
}

int inherit_modes(int fd, const InheritedModes& modes) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  if (st.st_uid != ::geteuid()) return 0;
  const mode_t wanted = S_ISDIR(st.st_mode) ? modes.folder() : modes.file();
  // The bits a mode is made of here; the sticky bit and a file's setuid and
  // setgid bits, which the cache never sets, are not kept.
  if ((st.st_mode & 07777) == wanted) return 0;
  if (::fchmod(fd, wanted) != 0) return errno;
  return 0;
}

int inherit_modes(const std::string& path, const InheritedModes& modes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno == ELOOP ? 0 : errno;
  const int result = inherit_modes(fd, modes);
  ::close(fd);
  return result;
}

std::error_code make_directories_inheriting(const std::string& dir,
                                            const std::optional<InheritedModes>& modes) {
  return make_directories(dir, [&](const std::string& made) {
    if (modes) inherit_modes(made, *modes);
  });
}

}  // namespace platform
