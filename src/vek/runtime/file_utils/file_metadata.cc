/*
 * Applies one file's recorded metadata to another path, with the permissions as the only step
 * whose failure reaches the caller.
 */
#include "vek/runtime/file_utils/file_metadata.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "urn/unicode.h"

namespace vek::file_utils {

common::Result<void, runtime::IoError> set_file_metadata(const std::filesystem::path& path,
                                                         const struct stat& metadata,
                                                         bool set_ownership) {
  // The system calls stop at the first NUL, so a path "a\0b" would otherwise change the file "a".
  const std::string& text = path.native();
  // No file has a name with a NUL byte: setting the permissions fails first.
  if (text.find('\0') != std::string::npos) {
    return common::err(runtime::IoError::invalid_input("path contains a NUL byte"));
  }
  // The mask drops the file type bits: 0100644 becomes 0644. Set-user-ID, set-group-ID and sticky
  // bits are kept.
  if (::chmod(text.c_str(), metadata.st_mode & 07777) != 0) {
    return common::err(runtime::IoError::from_errno(errno));
  }
  if (!urn::unicode::is_valid_utf8(text)) return {};
  if (set_ownership) (void)::chown(text.c_str(), metadata.st_uid, metadata.st_gid);
  // utimensat expects the access time first and the modification time second.
  const struct timespec times[2] = {metadata.st_atim, metadata.st_mtim};
  (void)::utimensat(AT_FDCWD, text.c_str(), times, 0);
  return {};
}

}  // namespace vek::file_utils
