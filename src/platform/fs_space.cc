/*
 * Wraps stat and statvfs for paths given as string views. Each query refuses an embedded NUL
 * first, then copies the path, because a view need not end in the NUL that the C calls rely on.
 */
#include "platform/fs_space.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

namespace platform {
namespace {

bool has_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

}  // namespace

common::Result<FsSpace, int> filesystem_space(std::string_view path) {
  if (has_nul(path)) return common::err(EINVAL);
  std::string owned(path);
  struct statvfs st;
  if (::statvfs(owned.c_str(), &st) != 0) return common::err(errno);
  // Free bytes are the product of the two: 1000 blocks of 4096 give 4096000.
  return FsSpace{static_cast<uint64_t>(st.f_bavail), static_cast<uint64_t>(st.f_frsize)};
}

common::Result<uint64_t, int> filesystem_device(std::string_view path) {
  if (has_nul(path)) return common::err(EINVAL);
  std::string owned(path);
  struct stat st;
  if (::stat(owned.c_str(), &st) != 0) return common::err(errno);
  return static_cast<uint64_t>(st.st_dev);
}

bool path_has_metadata(std::string_view path) {
  if (has_nul(path)) return false;
  std::string owned(path);
  struct stat st;
  // Any failure gives false, so a path behind an unsearchable folder looks the same as a missing
  // one.
  return ::stat(owned.c_str(), &st) == 0;
}

std::string errno_text(int err) {
  // Both glibc lookups return null for an unknown number, and neither translates its text to the
  // locale.
  const char* name = strerrorname_np(err);
  const char* desc = strerrordesc_np(err);
  std::string n = std::to_string(err);
  std::string text = name ? std::string(name) : "E" + n;
  text += ": ";
  text += desc ? std::string(desc) : "Unknown error " + n;
  return text;
}

}  // namespace platform
