// Creating a directory with its missing parents, with a failure that names the
// path: the directory, and what stands in its way when that is the cause.
#pragma once

#include <filesystem>

#include "vek/core/io.h"

namespace vek::core {

// Creates `dir` and its missing parents (an existing directory, or a symbolic
// link to one, is taken as it is). A failure reads "Failed to create directory
// <dir>: <system error>"; when an entry on the way that is no directory is the
// cause (a file, or a symbolic link that leads nowhere or to a file), the text
// names it too: "... (<entry> is not a directory)".
IoResult<void> make_directories(const std::filesystem::path& dir);

}  // namespace vek::core
