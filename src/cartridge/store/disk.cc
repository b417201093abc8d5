#include "cartridge/store/disk.h"

#include <optional>
#include <string>

#include "platform/fs_space.h"

namespace cartridge {
namespace {

// The path without its last component ("/a/b/" -> "/a", "a" -> ""), or nothing
// for the root, the current directory and the empty path.
std::optional<std::string_view> parent_of(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty() || path == "/" || path == ".") return std::nullopt;
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::string_view();
  std::string_view parent = path.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  if (parent.empty()) return std::string_view("/");
  return parent;
}

}  // namespace

common::Result<uint64_t, VantorelError> available_bytes_at(std::string_view path) {
  std::string probe(path);
  // A NUL byte cannot be part of any file name: let statvfs refuse the path
  // as given instead of walking up to an ancestor that merely shares a prefix.
  if (probe.find('\0') == std::string::npos) {
    std::string_view current = path;
    while (!platform::path_has_metadata(current)) {
      auto parent = parent_of(current);
      if (!parent) {
        return common::err(VantorelError::FileSystem{"Cannot statvfs '" + std::string(path) +
                                                     "' \u2014 no existing ancestor on the path"});
      }
      // A relative path that ran out of folders lives in the current directory.
      current = parent->empty() ? std::string_view(".") : *parent;
    }
    probe = std::string(current);
  }
  auto space = platform::filesystem_space(probe);
  if (!space.ok()) {
    return common::err(VantorelError::FileSystem{
        "statvfs('" + probe + "') failed: " + platform::errno_text(space.error())});
  }
  uint64_t bytes;
  if (__builtin_mul_overflow(space->blocks_available, space->fragment_size, &bytes)) {
    bytes = UINT64_MAX;
  }
  return bytes;
}

}  // namespace cartridge
