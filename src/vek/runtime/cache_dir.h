// The one directory under which the Vek client keeps its on-disk caches.
#pragma once

#include <filesystem>

#include "vek/runtime/env.h"

namespace vek::runtime {

// The first rule whose variable is set (even empty; a value that is not UTF-8
// counts as unset) decides:
//   "VO_VEK_CACHE"    its value evaluated as a path template
//   "VO_HOME"         its evaluated value / "vek"
//   "XDG_CACHE_HOME"  its evaluated value / "vezivirorur" / "vek"
//   otherwise         home directory (else working directory, else ".")
//                     / ".cache" / "vezivirorur" / "vek"
// Reads the environment at every call; never fails.
std::filesystem::path vek_cache_root(const Env& env = Env::process());

}  // namespace vek::runtime
