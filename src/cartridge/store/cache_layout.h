// Names of the cache root's own folders that more than one part of the store
// builds paths in.
#pragma once

#include <string_view>

namespace cartridge {

// The folder of the cache root that holds downloads in progress and the locks
// of downloads.
inline constexpr std::string_view kStagingDirName = ".quorvex-staging";

}  // namespace cartridge
