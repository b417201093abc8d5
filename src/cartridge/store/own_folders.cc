#include "cartridge/store/own_folders.h"

#include "platform/fs_space.h"
#include "platform/group_access.h"

namespace cartridge {

std::error_code make_own_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  const std::filesystem::path root = folder.parent_path();
  // The cache root is the user's folder: only what the cache makes in it
  // is opened to those who share the root.
  if (!root.empty() && !platform::path_has_metadata(root.native())) {
    std::filesystem::create_directories(root, ec);
    if (ec) return ec;
  }
  return platform::make_shared_directories(folder.native());
}

}  // namespace cartridge
